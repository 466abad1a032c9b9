// The chat filter's built-in list: one entry per line; "~" marks a substring word, which also
// matches inside longer words. Entries are folded as the filter folds text, so each is listed
// once in plain lower case.
#include "netplay/rnet/rnet_chat.h"

namespace kv::rnet {

// The adjacent literals join into one string, so an entry at the end of a source line needs its
// own line feed: without the one after "bumhole", the list would hold the single entry
// "bumholebunghole" and neither word. Short words stay without "~" when they turn up inside
// harmless ones: "~nip" would also match in "snippet". The text after "~" follows directly, with
// no space. A const pointer at namespace scope is local to its source file by default; the extern
// declaration in the included header is what lets other files link to this one.
const char* const kChatWords =
    // English
    "dickweed\ndouchecanoe\nshitlord\ndickbag\nassclown\nasshat\nassfuck\nbuttfuck\ncumbucket\njizzbag\n"
    "cockwomble\nfucker\nfucked\nfucking\nmotherfucking\ncunty\narsewipe\nbitches\nbollock\nboner\nbumhole\n"
    "bunghole\nchode\ncocks\ncocktease\ncoochie\ncooter\ncunts\ndicks\ndickface\nfaggy\nfags\nfeck\nfecking\n"
    "frigging\ngoddamn\nhardon\njism\nknobend\nlardass\nnutsack\npecker\npeckerwood\nphuck\nprat\npunani\n"
    "queef\nrimming\nschmuck\nshagger\nshitty\nsluts\nspunk\ntwats\nwankers\nwhores\n~fuck\n~motherfuck\n~shit\n"
    "~cunt\n~nigger\n~nigga\n~faggot\n~bitch\n~bastard\n~asshole\n~dickhead\n~wanker\n~retard\n~whore\n~slut\n"
    "~cocksuck\n~bullshit\n~dumbass\n~jackass\n~dipshit\n~shithead\n~fuckwit\n~fucktard\n~cumshot\n~blowjob\n"
    "~handjob\n~shitstain\n~pedophile\n~paedophile\n~sandnigger\n~towelhead\n~raghead\n~douchebag\ndickwad\n"
    "asswipe\n~arsehole\ntwatwaffle\ndick\ncock\npussy\nfag\nass\narse\ntwat\nprick\nbollocks\nbugger\ndouche\n"
    "jizz\nkike\nspic\nchink\ngook\nwetback\ntranny\ndyke\nrape\nrapist\nnazi\nkys\nstfu\nwank\ntosser\n"
    "bellend\nknobhead\nminge\nmunter\nslag\nskank\ncum\ndildo\nfelch\nfisting\ngangbang\nhorny\nmilf\nporn\n"
    "porno\ntit\ntits\ntitties\nboob\nboobs\nanal\nanus\nbuttplug\nbutthole\ncameltoe\nclit\nclitoris\ncoon\n"
    "darkie\ngolliwog\njap\nkraut\nnip\npaki\nspook\nwop\ndago\nbeaner\nhonky\nredneck\nshemale\nladyboy\n"
    "poofter\npoof\nlesbo\nretarded\nmong\nmongoloid\nspaz\nspastic\nimbecile\ncretin\ndumbfuck\nfuckface\n"
    "fuckhead\nshitface\nshitbag\nbitchass\ncuntface\npiss\npissed\npisser\ncrap\ncrapper\nturd\nscumbag\n"
    "sonofabitch\nmofo\ngtfo\nkms\nthot\nincel\ncuck\nnonce\npedo\nmolester\nhooker\npimp\njerkoff\njackoff\n"
    "smegma\nbukkake\nrimjob\nskeet\nsplooge\nschlong\n"
    // German
    "arschgeige\npimmel\ntitten\nnutte\nfresse\nwichse\nkümmeltürke\n~scheiße\n~arschloch\n~wichser\n~fotze\n"
    "~hurensohn\n~schwuchtel\nhure\nschlampe\nmissgeburt\nspast\nfick\nficken\nfotzen\npenner\nmistkerl\n"
    "drecksau\narsch\nkacke\nspasti\nkanake\nschwanz\nmöse\nwixxer\nvollidiot\n"
    // French
    "foutre\nemmerdeur\ntrouduc\nconasse\npétasse\nbordel\n~enculé\n~connard\n~salope\nfdp\nputain\npute\n"
    "merde\nbâtard\nnique\nniquer\ncouille\ncouilles\nconne\nenfoiré\npédé\ntapette\nnègre\nbougnoule\nchatte\n"
    "branleur\npouffiasse\nsalaud\nordure\n"
    // Spanish and Portuguese
    "gonorrea\nmalparido\nhuevón\nweón\nchupapollas\nmamada\ncabrona\nputita\ncaraxo\nvagabunda\n~cabrón\n"
    "~pendejo\n~gilipollas\n~hijoputa\narrombado\nputa\nputo\nmierda\ncoño\nmaricón\nzorra\ncaralho\nporra\n"
    "buceta\nviado\ncojones\njoder\nfollar\npolla\nchingar\nchingada\nculero\nverga\npinche\nmamón\nculo\n"
    "pajero\nboludo\npelotudo\ncarajo\nfoder\ncuzão\nbabaca\notário\nmerda\ncorno\n"
    // Italian and Dutch
    "sfigato\nporcodio\nhufter\nkutwijf\n~vaffanculo\ncoglione\ncazzo\nstronzo\nfrocio\nputtana\nminchia\n"
    "bastardo\nmignotta\nculattone\nkanker\nkut\nklootzak\nhoer\ntering\ngodverdomme\nmongool\nflikker\n"
    // Polish, Czech and South Slavic
    "~kurwa\n~pierdol\n~jebać\n~skurwysyn\n~spierdalaj\nchuj\npizda\nkokot\ndziwka\npedał\nciota\nkurac\npička\n"
    "jebem\ngovno\npíča\n"
    // Turkish
    "~orospu\n~siktir\n~yarrak\nsikik\namcık\ngöt\nibne\nkahpe\n"
    // Russian and Ukrainian
    "шалава\nпиздец\nхуйня\nебанутый\nебучий\nсучка\nговнюк\nмудила\nжид\nхохол\nкурво\nпадла\n~сука\n~блять\n"
    "~бляд\n~хуй\n~пизд\n~ебать\n~ебан\n~хуесос\n~долбоёб\nмудак\nпидор\nпидорас\nгандон\nшлюха\nманда\nзалупа\n"
    "дерьмо\nговно\nжопа\nпедик\nхерня\nмразь\nублюдок\nсволочь\nтварь\nдебил\nурод\nкурва\nебло\n"
    // Greek
    "μαλακισμενο\nπουστη\nμαλακας\nπουτανα\nμουνι\nπουστης\nγαμω\nγαμησου\nκαριολη\nσκατα\nαρχιδι\n"
    // Japanese
    "くたばれ\nぶす\nでぶ\nくそ\nちんこ\nまんこ\nきちがい\nばか\nあほ\nしね\nちくしょう\n"
    // Chinese
    "混蛋\n狗屎\n屌\n废物\n~傻逼\n~操你妈\n~他妈的\n妈的\n王八蛋\n婊子\n贱人\n滚蛋\n鸡巴\n"
    // Korean
    "니미\n닥쳐\n또라이\n~씨발\n~개새끼\n병신\n좆\n지랄\n미친놈\n썅년\n"
    // Arabic, Hebrew, Hindi and Thai
    "خول\nمتناك\nشرموطه\nשרמוטה\nकमीना\nहरामी\nไอ้สัตว์\nشرموطة\nمنيوك\nخرا\nعاهرة\nזונה\nמניאק\nचूतिया\nमादरचोद\n"
    "रंडी\nगांडू\nเหี้ย\nควย\n";

}  // namespace kv::rnet
