/* Result words of the open BIOS memory-card file test program, at KV_RESULTS. */
#ifndef OPENBIOS_CARDTEST_H
#define OPENBIOS_CARDTEST_H

#define OBC_DONE_MAGIC 0x0CA4D0D0u
/* The frames the program writes: frame n of its first file is filled with OBC_FILL + n. */
#define OBC_FILL 0x40u

enum {
    OBC_INFO_STATUS = 0,   /* _card_wait after _card_info on slot 1 */
    OBC_INFO_EVENT,        /* the card event's spec it delivered */
    OBC_INFO_ABSENT,       /* _card_wait after _card_info on the empty slot 2 */
    OBC_OPEN_MISSING,      /* open of a file not on the card */
    OBC_CREATE,            /* open with create, two blocks: the handle */
    OBC_WRITE,             /* three frames at the start */
    OBC_WRITE_ODD,         /* 100 bytes: refused */
    OBC_SEEK,              /* to the last frame of the first block */
    OBC_WRITE_ACROSS,      /* two frames across the block boundary */
    OBC_CLOSE,
    OBC_CREATE_AGAIN,      /* the same name again: refused */
    OBC_CREATE_SECOND,     /* another file of one block */
    OBC_CREATE_TOO_BIG,    /* thirteen blocks with twelve free: refused */
    OBC_READ_BACK,         /* 1 when all five frames read back as written */
    OBC_READ_AT_END,       /* read at the end of the file: 0 bytes */
    OBC_SEEK_PAST_END,     /* refused */
    OBC_LIST,              /* firstfile/nextfile over "*": count, then names' first letters */
    OBC_LIST_SIZE,         /* size and first sector of the first file listed */
    OBC_WILDCARD,          /* "SEC???" finds SECOND (1); "S?" finds nothing (0), in bits 0 and 1 */
    OBC_ERASE_OPEN,        /* erase of an open file: refused */
    OBC_ERASE,             /* erase once closed */
    OBC_OPEN_ERASED,       /* open after the erase: -1 */
    OBC_LIST_AFTER,        /* files left after the erase */
    OBC_CREATE_THIRD,      /* three blocks in the freed space */
    OBC_EMPTY_SLOT,        /* create on slot 2 without a card: -1 */
    OBC_LONG_NAME,         /* a 21-character name: -1 */
    OBC_DONE,
    OBC_COUNT
};

#endif
