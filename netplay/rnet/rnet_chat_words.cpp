// The chat filter's built-in list: one entry per line; "~" marks a substring word, which also
// matches inside longer words. Entries are folded as the filter folds text, so each is listed
// once in plain lower case.
#include "netplay/rnet/rnet_chat.h"

namespace kv::rnet {

const char* const kChatWords =
    // English
    "~fuck\n~motherfuck\n~shit\n~cunt\n~nigger\n~nigga\n~faggot\n~bitch\n~bastard\n~asshole\n~dickhead\n"
    "~wanker\n~retard\n~whore\n~slut\ndick\ncock\npussy\nfag\nass\narse\ntwat\nprick\nbollocks\nbugger\n"
    "douche\ndouchebag\njizz\nkike\nspic\nchink\ngook\nwetback\ntranny\ndyke\nrape\nrapist\nnazi\n"
    "kys\nstfu\n"
    // German
    "~scheisse\n~arschloch\n~wichser\n~fotze\nhure\nschlampe\nmissgeburt\nspast\nhurensohn\n"
    // French
    "~encule\n~connard\n~salope\nputain\npute\nmerde\nbatard\nnique\n"
    // Spanish and Portuguese
    "~cabron\n~pendejo\n~gilipollas\nputa\nputo\nmierda\ncono\nmaricon\nzorra\ncaralho\nporra\nbuceta\n"
    "viado\narrombado\n"
    // Italian and Dutch
    "~vaffanculo\ncazzo\nstronzo\nfrocio\nkanker\nkut\nklootzak\nhoer\n"
    // Polish and Czech
    "~kurwa\n~pierdol\n~jebac\nchuj\npizda\nkokot\n"
    // Russian and Ukrainian
    "~сука\n~блять\n~бляд\n~хуй\n~пизд\n~ебать\nмудак\nпидор\nпидорас\nгандон\nшлюха\n"
    // Greek and Turkish
    "μαλακας\nπουτανα\n~orospu\nsikik\namcik\n";

}  // namespace kv::rnet
