/* The open BIOS's memory-card file calls on the card in slot 1 (slot 2 empty): create, write,
   seek, read, list, erase, and the requests they refuse. Results go to KV_RESULTS; the card
   file itself is checked by the host test. */
#include "../abi.h"
#include "cardtest.h"
#include "tests/kvtest.h"

/* Runs the card file calls in one fixed sequence and stores the outcomes as words indexed by the
   OBC_ constants. Card events are opened and the card calls started first. Each later step depends
   on what earlier ones left on the card: FIRST and SECOND take blocks, FIRST is read back, listed
   and erased, then THIRD is created. Moving a step therefore changes the values that follow it. */
int bios_open(const char* name, unsigned mode);
int bios_lseek(int fd, int offset, int from);
int bios_read(int fd, void* dst, unsigned len);
int bios_write(int fd, const void* src, unsigned len);
int bios_close(int fd);
void* bios_firstfile(const char* pattern, void* entry);
void* bios_nextfile(void* entry);
int bios_erase(const char* name);
int bios_init_card(unsigned pad_enable);
int bios_start_card(void);
int bios_bu_init(void);
int bios_card_info(unsigned port);
unsigned bios_card_wait(unsigned slot);
unsigned bios_open_event(unsigned cls, unsigned spec, unsigned mode, void (*handler)(void));
int bios_enable_event(unsigned ev);
int bios_test_event(unsigned ev);

/* The block count sits in the upper half of the mode word: CREATE(2) is 0x00020202. */
#define CREATE(blocks) (0x0202u | (unsigned)(blocks) << 16)

struct DirEntry {
    char name[20];
    unsigned attr, size, next, sector, reserved;
};

static unsigned char frames[5][128];
static unsigned char back[5][128];

static unsigned list(const char* pattern, unsigned* letters) {
    struct DirEntry e;
    unsigned n = 0;
    void* p = bios_firstfile(pattern, &e);
    *letters = 0;
    /* Each first letter is shifted in from the right, so F then S gives 0x4653. The limit of 8
       ends the loop even if the listing never does. */
    for (; p && n < 8; p = bios_nextfile(&e)) *letters = *letters << 8 | (unsigned char)e.name[0], ++n;
    return n;
}

int main(void) {
    volatile unsigned* r = KV_RESULTS;
    static const unsigned specs[4] = {OB_EV_SPEC_CARD_DONE, OB_EV_SPEC_CARD_NEW, OB_EV_SPEC_CARD_ERROR,
                                      OB_EV_SPEC_CARD_TIMEOUT};
    unsigned ev[4], i, j, letters;
    struct DirEntry e;
    int fd;

    /* Every frame gets its own fill value, 0x40 to 0x44, so a frame stored in the wrong place
       fails the comparison below. */
    for (i = 0; i < 5; ++i)
        for (j = 0; j < 128; ++j) frames[i][j] = (unsigned char)(OBC_FILL + i);
    /* The events must be open before the card is asked, because the call delivers its event before
       it returns. */
    for (i = 0; i < 4; ++i) {
        ev[i] = bios_open_event(OB_EV_CLASS_CARD, specs[i], OB_EV_MODE_MARK, 0);
        bios_enable_event(ev[i]);
    }
    bios_init_card(1);
    /* Must follow the init call, which clears the started flag; card info is refused without it. */
    bios_start_card();
    bios_bu_init();

    bios_card_info(0x00);
    r[OBC_INFO_STATUS] = bios_card_wait(0);
    for (i = 0; i < 4; ++i)
        if (bios_test_event(ev[i])) r[OBC_INFO_EVENT] |= specs[i];
    bios_card_info(0x10);
    r[OBC_INFO_ABSENT] = bios_card_wait(1);

    r[OBC_OPEN_MISSING] = (unsigned)bios_open("bu00:MISSING", 1);
    fd = bios_open("bu00:FIRST", CREATE(2));
    r[OBC_CREATE] = (unsigned)fd;
    r[OBC_WRITE] = (unsigned)bios_write(fd, frames, 3 * 128);
    r[OBC_WRITE_ODD] = (unsigned)bios_write(fd, frames, 100);
    r[OBC_SEEK] = (unsigned)bios_lseek(fd, 0x2000 - 128, 0);
    /* The rows are contiguous, so 256 bytes from frames[3] cover frames 3 and 4, landing at 0x1F80
       to 0x207F. */
    r[OBC_WRITE_ACROSS] = (unsigned)bios_write(fd, frames[3], 2 * 128);
    r[OBC_CLOSE] = (unsigned)bios_close(fd);
    r[OBC_CREATE_AGAIN] = (unsigned)bios_open("bu00:FIRST", CREATE(1));
    fd = bios_open("bu00:SECOND", CREATE(1));
    r[OBC_CREATE_SECOND] = (unsigned)bios_write(fd, frames[4], 128);
    bios_close(fd);
    r[OBC_CREATE_TOO_BIG] = (unsigned)bios_open("bu00:BIG", CREATE(13));

    fd = bios_open("bu00:FIRST", 1);
    r[OBC_READ_BACK] = bios_read(fd, back, 3 * 128) == 3 * 128 && bios_lseek(fd, 0x2000 - 128, 0) == 0x2000 - 128 &&
                       bios_read(fd, back[3], 2 * 128) == 2 * 128;
    for (i = 0; i < 5; ++i)
        for (j = 0; j < 128; ++j)
            if (back[i][j] != frames[i][j]) r[OBC_READ_BACK] = 0;
    bios_lseek(fd, 0x4000, 0);
    r[OBC_READ_AT_END] = (unsigned)bios_read(fd, back, 128);
    /* The position is still 0x4000, the end of the two blocks, so 128 further is outside the file. */
    r[OBC_SEEK_PAST_END] = (unsigned)bios_lseek(fd, 128, 1);

    r[OBC_LIST] = list("bu00:*", &letters) << 16 | letters;
    bios_firstfile("bu00:F*", &e);
    r[OBC_LIST_SIZE] = e.size | e.sector << 20;
    r[OBC_WILDCARD] = (bios_firstfile("bu00:SEC???", &e) != 0) | (bios_firstfile("bu00:S?", &e) != 0) << 1;

    r[OBC_ERASE_OPEN] = (unsigned)bios_erase("bu00:FIRST");
    bios_close(fd);
    r[OBC_ERASE] = (unsigned)bios_erase("bu00:FIRST");
    r[OBC_OPEN_ERASED] = (unsigned)bios_open("bu00:FIRST", 1);
    r[OBC_LIST_AFTER] = list("bu00:*", &letters) << 16 | letters;
    fd = bios_open("bu00:THIRD", CREATE(3));
    r[OBC_CREATE_THIRD] = (unsigned)fd;
    bios_close(fd);
    r[OBC_EMPTY_SLOT] = (unsigned)bios_open("bu10:OTHER", CREATE(1));
    r[OBC_LONG_NAME] = (unsigned)bios_open("bu00:ABCDEFGHIJKLMNOPQRSTU", CREATE(1));
    /* Written last through the volatile pointer, so its presence means the other words are final. */
    r[OBC_DONE] = OBC_DONE_MAGIC;
    return 0;
}
