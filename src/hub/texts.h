// Texts of ombrix-hub: configuration errors, the journal's lines and usage.
#pragma once

#include <cerrno>

namespace ombrix::hub {

// clang-format off
inline constexpr const char *HUB_USAGE =
    "usage : ombrix-hub [--conf FICHIER]   (par défaut /etc/ombrix/hub.toml)\n";
inline constexpr const char *HUB_DEFAULT_CONF = "/etc/ombrix/hub.toml";

// Configuration (exit 2).
inline constexpr const char *HUB_ERR_PREFIX        = "ombrix-hub : ";
inline constexpr const char *HUB_ERR_CONF_READ     = "fichier de configuration %s illisible : %s\n";
inline constexpr const char *HUB_ERR_CONF_MISSING  = "fichier de configuration %s absent : écrivez-le, au moins [mqtt] host = \"127.0.0.1\" pour un mosquitto sur cette carte (modèle commenté : /opt/ombrix/share/ombrix/hub.toml.example)\n";
inline constexpr const char *HUB_ERR_CONF_SYNTAX   = "%s, ligne %d, colonne %d : syntaxe TOML incorrecte (toml++ : %s)\n";
inline constexpr const char *HUB_ERR_UNKNOWN_KEY   = "%s : clé inconnue « %s »\n";
inline constexpr const char *HUB_ERR_KEY_TYPE      = "%s : « %s » doit être %s\n";
inline constexpr const char *HUB_ERR_NOTHING       = "%s : ni [mqtt] ni [http] : rien à servir\n";
inline constexpr const char *HUB_ERR_NODE          = "%s : nom de nœud « %s » invalide (lettres, chiffres, _ et - seulement)\n";
inline constexpr const char *HUB_ERR_NO_NODE       = "%s : nom d'hôte « %s » inutilisable comme nœud : indiquez node dans [mqtt]\n";
inline constexpr const char *HUB_ERR_PORT          = "%s : port %lld hors de 1 à 65535\n";
inline constexpr const char *HUB_ERR_SHUTTER_NUM   = "%s : [shutter.%s] : le numéro de volet doit être un entier positif\n";
inline constexpr const char *HUB_ERR_TRAVEL        = "%s : [shutter.%d] %s doit être un nombre de secondes entre %s et %s\n";
inline constexpr const char *HUB_ERR_REMOTE        = "%s : [shutter.%d] remotes : identifiant « %s » invalide (nombre décimal ou 0x hexadécimal)\n";
inline constexpr const char *HUB_ERR_PREFIX_BAD    = "%s : discovery_prefix « %s » invalide\n";
inline constexpr const char *HUB_ERR_NO_STOP       = "%s : no_stop « %s » invalide (\"null\" ou \"STOP\")\n";
inline constexpr const char *HUB_ERR_SECRET_READ   = "fichier secret %s illisible : %s\n";
inline constexpr const char *HUB_ERR_SECRET_OPEN   = "fichier secret %s lisible par le groupe ou par tous : refusé (chmod 600 %s)\n";
inline constexpr const char *HUB_ERR_SECRET_KIND   = "fichier secret %s : ce n'est pas un fichier ordinaire\n";
inline constexpr const char *HUB_ERR_SECRET_BIG    = "fichier secret %s trop grand\n";
inline constexpr const char *HUB_ERR_CAFILE        = "fichier d'autorité %s illisible\n";
inline constexpr const char *HUB_ERR_CONF_KIND     = "fichier de configuration %s : ce n'est pas un fichier ordinaire\n";
inline constexpr const char *HUB_ERR_CONF_BIG      = "fichier de configuration %s trop grand (plus de %zu octets) : refusé\n";
inline constexpr const char *HUB_ERR_CONF_DEEP     = "%s, ligne %d : imbrication de plus de %d niveaux (tables, clés à points, listes) : refusé\n";
inline constexpr const char *HUB_ERR_SHUTTER_TWICE = "%s : [shutter.%s] et [shutter.%s] désignent le même volet %d\n";
inline constexpr const char *HUB_ERR_SECRET_WRITE  = "fichier secret %s modifiable par le groupe ou par tous : refusé (chmod 600 %s)\n";
inline constexpr const char *HUB_ERR_SECRET_OWNER  = "fichier secret %s : il appartient à l'utilisateur %u, ni à celui du hub (%u) ni à root : refusé (chown %s %s)\n";
inline constexpr const char *HUB_ERR_TOKEN_EMPTY   = "[http] token_file = %s : le fichier ne contient pas de jeton\n";
inline constexpr const char *HUB_ERR_TOKEN_CHARS   = "[http] token_file = %s : le jeton ne doit contenir que des caractères imprimables, sans espace\n";
inline constexpr const char *HUB_ERR_TOKEN_SHORT   = "[http] token_file = %s : jeton de %zu caractères trop court : il faut au moins %zu caractères (par exemple : head -c 24 /dev/urandom | base64 > %s)\n";
inline constexpr const char *HUB_ERR_NO_DIR        = "Le repertoire %s doit exister. Ce repertoire contiendra tous les fichiers de config des volets\n";

// Runtime failures (exit 1).
inline constexpr const char *HUB_ERR_GPIO          = "broches GPIO inutilisables : %s\n";
inline constexpr const char *HUB_ERR_MQTT_INIT     = "client MQTT impossible à créer : %s\n";
inline constexpr const char *HUB_ERR_WATCH         = "surveillance de %s impossible : %s\n";
inline constexpr const char *HUB_ERR_THREAD        = "tâche impossible à lancer : %s\n";
inline constexpr const char *HUB_ERR_CLOCK_SOCKET  = "prise de commande de l'horloge %s impossible : %s\n";
inline constexpr const char *HUB_ERR_NO_WEB        = "page web absente de cette construction : [http] refusé\n";

// Journal.
inline constexpr const char *HUB_LOG_START         = "ombrix-hub démarré : répertoire %s, %zu volet(s)";
inline constexpr const char *HUB_LOG_STOP          = "ombrix-hub arrêté";
inline constexpr const char *HUB_LOG_DROPPED       = "arrêt : %zu ordre(s) en attente abandonné(s)";
inline constexpr const char *HUB_LOG_MQTT_UP       = "connecté au courtier MQTT %s:%d";
inline constexpr const char *HUB_LOG_MQTT_DOWN     = "courtier MQTT %s:%d injoignable (%s) : nouvel essai dans au plus 30 s";
inline constexpr const char *HUB_LOG_MQTT_REFUSED  = "courtier MQTT %s:%d : connexion refusée (%s)";
inline constexpr const char *HUB_LOG_BAD_TOPIC     = "MQTT : sujet %s ignoré : %s";
inline constexpr const char *HUB_LOG_BAD_PAYLOAD   = "MQTT : %s : commande « %s » invalide (%s)";
inline constexpr const char *HUB_LOG_RETAINED      = "MQTT : %s : commande conservée par le courtier ignorée (elle n'est pas d'aujourd'hui)";
inline constexpr const char *HUB_LOG_REJECTED      = "MQTT : %s : %s";
inline constexpr const char *HUB_LOG_ORDER         = "volet %d : %s";
inline constexpr const char *HUB_LOG_OUTSIDE       = "volet %d : %s par un autre programme (processus %d)";
inline constexpr const char *HUB_LOG_REMOTE        = "volet %d : %s par la télécommande %u";
inline constexpr const char *HUB_LOG_NEW           = "volet %d (%s) annoncé";
inline constexpr const char *HUB_LOG_CHANGED       = "volet %d (%s) modifié";
inline constexpr const char *HUB_LOG_GONE          = "volet %d retiré";
inline constexpr const char *HUB_LOG_UNREADABLE    = "volet %d illisible, ignoré : %s";
inline constexpr const char *HUB_LOG_STOP_AT_REST  = "volet %d : arrêt ignoré, le volet est à l'arrêt (la touche stop d'un volet arrêté l'enverrait à sa position favorite)";
inline constexpr const char *HUB_LOG_STATE_WRITE   = "positions non enregistrées dans %s : %s";
// Why the state file could not be written, for HUB_LOG_STATE_WRITE's %s.
inline constexpr const char *HUB_STATE_NO_DIR      = "le répertoire %s n'existe pas ; créez-le pour l'utilisateur %s ou choisissez un autre state_file dans le fichier de configuration";
inline constexpr const char *HUB_STATE_DENIED      = "le répertoire %s n'est modifiable que par %s (mode %o), pas par l'utilisateur %s du hub ; choisissez un state_file dans un répertoire à lui (/var/lib/ombrix/ pour le paquet) ou donnez-lui ce répertoire";
inline constexpr const char *HUB_STATE_WHO_GROUP   = "%s et le groupe %s";
inline constexpr const char *HUB_STATE_WHO_GROUP_ONLY = "le groupe %s";
inline constexpr const char *HUB_STATE_WHO_ALL     = "tous";
inline constexpr const char *HUB_STATE_WHO_NOBODY  = "personne";
inline constexpr const char *HUB_STATE_READ_ONLY   = "le répertoire %s est en lecture seule pour le hub (système de fichiers en lecture seule, ou hors des ReadWritePaths= de son unité systemd) ; choisissez un state_file sous /var/lib/ombrix/";
inline constexpr const char *HUB_STATE_OTHER       = "%s (state_file du fichier de configuration)";
// The service manager's status line (systemctl status).
inline constexpr const char *HUB_STATUS_READY      = "en service : %zu volet(s) de %s";
inline constexpr const char *HUB_STATUS_MQTT       = " ; courtier MQTT %s:%d";
inline constexpr const char *HUB_STATUS_WEB        = " ; page web %s";
inline constexpr const char *HUB_STATUS_STUCK      = "bloqué : la tâche des volets ne répond plus (un envoi qui ne finit pas ?) ; le watchdog de systemd va relancer ombrix-hub";
inline constexpr const char *HUB_STATUS_STOPPING   = "arrêt : l'envoi en cours se termine, puis « offline » est publié";
inline constexpr const char *HUB_LOG_STATE_BAD     = "positions de %s illisibles : ignorées";
inline constexpr const char *HUB_LOG_RADIO_START   = "écoute radio : %s";
inline constexpr const char *HUB_LOG_RADIO_ENDED   = "écoute radio terminée (état %d) : relance dans %d s";
inline constexpr const char *HUB_LOG_RADIO_LONG    = "écoute radio : ligne de plus de %zu octets ignorée";
inline constexpr const char *HUB_LOG_RADIO_BAD     = "écoute radio : ligne illisible ignorée";
inline constexpr const char *HUB_LOG_RADIO_KILLED  = "écoute radio : la commande ignore SIGTERM : arrêtée par SIGKILL après %d s";
inline constexpr const char *HUB_LOG_RADIO_NO_DONGLE = "écoute radio : aucune clé radio (récepteur SDR rtl-sdr) trouvée : branchez la clé ; nouvel essai dans %d s, puis de plus en plus espacé (au plus toutes les %d min)";
inline constexpr const char *HUB_LOG_RADIO_FAILED  = "écoute radio : la commande s'est arrêtée aussitôt (état %d)%s ; nouvel essai dans %d s, puis de plus en plus espacé (au plus toutes les %d min)";
inline constexpr const char *HUB_LOG_RADIO_BACK    = "écoute radio : la commande tourne de nouveau : %s";
inline constexpr const char *HUB_LOG_RADIO_SAID    = " ; elle a écrit « %s »";
// What the radio heard (GET /api/radio, the page's « Radio », MQTT).
inline constexpr const char *HUB_RADIO_WHO_OWN     = "ce hub : volet %d « %s »";
inline constexpr const char *HUB_RADIO_WHO_REMOTE  = "télécommande du volet %d « %s »";
inline constexpr const char *HUB_RADIO_WHO_MORE    = " et de %d autre(s)";
inline constexpr const char *HUB_RADIO_WHO_MANY    = " et d'au moins %d autres";
inline constexpr const char *HUB_RADIO_WHO_UNKNOWN = "inconnu";
inline constexpr const char *HUB_RADIO_NONE        = "Pas d'écoute radio : la configuration du hub n'a pas de [radio] listen (voir le README).";
inline constexpr const char *HUB_RADIO_NO_DONGLE   = "Pas d'écoute radio : aucune clé radio (récepteur rtl-sdr) n'est branchée.";
inline constexpr const char *HUB_RADIO_FAILING     = "Pas d'écoute radio : la commande d'écoute s'arrête aussitôt (état %d), voir le journal.";
inline constexpr const char *HUB_LOG_RADIO_FAST    = "écoute radio : plus de %d trames par seconde, %llu ignorée(s) depuis le démarrage";
inline constexpr const char *HUB_LOG_REPEATED      = " (%u message(s) identique(s) non répété(s))\n";
inline constexpr const char *HUB_LOG_LOST          = "(%lu ligne(s) du journal perdue(s) : sa sortie était bloquée)\n";
inline constexpr const char *HUB_LOG_SOCKET        = "mouvements des autres programmes non suivis : prise %s inutilisable (%s)";
inline constexpr const char *HUB_LOG_NOT_SENT      = "volet %d : %s impossible, état inchangé : %s";

// System errors (errno) in French: the board's own texts are English.
struct hub_errno_word {
    int code;
    const char *text;
};
inline constexpr hub_errno_word HUB_ERRNO_TEXTS[] = {
    {ENOENT, "fichier ou répertoire absent"},
    {EACCES, "accès refusé"},
    {EPERM, "opération non permise"},
    {EISDIR, "c'est un répertoire"},
    {ENOTDIR, "un élément du chemin n'est pas un répertoire"},
    {ELOOP, "trop de liens symboliques"},
    {ENAMETOOLONG, "nom trop long"},
    {EIO, "erreur d'entrée-sortie du support"},
    {ENOSPC, "plus de place sur le support"},
    {EDQUOT, "quota dépassé"},
    {EROFS, "système de fichiers en lecture seule"},
    {EMFILE, "trop de fichiers ouverts par le hub"},
    {ENFILE, "trop de fichiers ouverts sur la carte"},
    {ENOMEM, "mémoire insuffisante"},
    {EAGAIN, "ressource momentanément indisponible"},
    {ENXIO, "périphérique absent"},
    {ENODEV, "périphérique absent"},
    {EBUSY, "ressource occupée"},
    {ECONNREFUSED, "connexion refusée"},
    {ECONNRESET, "connexion coupée par l'autre côté"},
    {ETIMEDOUT, "délai dépassé"},
    {EADDRINUSE, "adresse déjà utilisée"},
    {EADDRNOTAVAIL, "adresse absente de cette machine"},
    {ENETUNREACH, "réseau injoignable"},
    {EHOSTUNREACH, "hôte injoignable"},
    {EPIPE, "l'autre côté a fermé"},
};
inline constexpr const char *HUB_ERRNO_OTHER = "erreur système %d";

// Refusals of an order (hub_port::submit).
inline constexpr const char *HUB_REJ_UNKNOWN       = "volet %d inconnu";
inline constexpr const char *HUB_REJ_NO_STOP       = "volet %d filaire (Bubendorff) : pas d'arrêt possible";
inline constexpr const char *HUB_REJ_NO_POSITION   = "volet %d : position impossible sans temps de course (travel_up_s, travel_down_s) d'un volet radio";
inline constexpr const char *HUB_REJ_NO_PROG       = "volet %d filaire (Bubendorff) : pas d'appairage radio";
inline constexpr const char *HUB_REJ_RANGE         = "position %d hors de 0 à 100";
inline constexpr const char *HUB_REJ_FLOOD         = "volet %d : trop d'ordres, ordre refusé";
inline constexpr const char *HUB_REJ_FULL          = "file d'ordres pleine, ordre refusé";
inline constexpr const char *HUB_REJ_STOPPING      = "arrêt en cours, ordre refusé";

// Words of the journal for each movement.
inline constexpr const char *HUB_WORD_UP    = "montée";
inline constexpr const char *HUB_WORD_DOWN  = "descente";
inline constexpr const char *HUB_WORD_STOP  = "arrêt";
inline constexpr const char *HUB_WORD_PROG  = "appairage";
inline constexpr const char *HUB_WORD_POS   = "position %d";

// The place of the plan, the backup and the restore.
inline constexpr const char *HUB_ERR_PLACE_HALF    = "%s : [auto] : lat et lon vont ensemble\n";
inline constexpr const char *HUB_ERR_PLACE_RANGE   = "%s : [auto] : lat entre -90 et 90 (nord positif), lon entre -180 et 180 (est positif)\n";
inline constexpr const char *HUB_ERR_PLACE_ENV     = "position invalide dans l'environnement : %s=« %s », %s=« %s » (degrés décimaux, les deux ensemble)\n";
inline constexpr const char *HUB_ERR_BACKUP_DIR    = "%s : [backup] dir « %s » : chemin absolu attendu\n";
inline constexpr const char *HUB_ERR_BACKUP_SAME   = "%s : [backup] dir « %s » est le répertoire des volets lui-même\n";
inline constexpr const char *HUB_ERR_BACKUP_ABOVE  = "%s : [backup] dir « %s » contient le répertoire des volets %s : donnez un répertoire à part, sur un autre support\n";
inline constexpr const char *HUB_ERR_BACKUP_INSIDE = "%s : [backup] dir « %s » est dans le répertoire des volets %s : donnez un répertoire à part, sur un autre support\n";
inline constexpr const char *HUB_ERR_BACKUP_LINK   = "%s : [backup] dir « %s » est un lien symbolique (vers %s) : donnez le chemin du répertoire lui-même\n";
inline constexpr const char *HUB_ERR_STATE_IN_CONFIG = "%s : state_file « %s » est dans le répertoire des volets %s, où il écraserait un volet : mettez-le à côté\n";
inline constexpr const char *HUB_ERR_STATE_IN_BACKUP = "%s : state_file « %s » est dans le répertoire de sauvegarde %s : mettez-le ailleurs\n";
inline constexpr const char *HUB_BACKUP_MISSING    = "répertoire de sauvegarde %s absent (clé ou partage non monté ?)";
inline constexpr const char *HUB_BACKUP_READ_ONLY  = "répertoire de sauvegarde %s en lecture seule";
inline constexpr const char *HUB_BACKUP_DENIED     = "écriture refusée dans le répertoire de sauvegarde %s";
inline constexpr const char *HUB_BACKUP_FULL       = "répertoire de sauvegarde %s plein";
inline constexpr const char *HUB_BACKUP_OTHER      = "répertoire de sauvegarde %s : %s";
inline constexpr const char *HUB_BACKUP_SOURCE     = "répertoire des volets %s illisible : %s";
inline constexpr const char *HUB_BACKUP_LINK       = "répertoire de sauvegarde %s : lien symbolique refusé (donnez le chemin du répertoire lui-même)";
inline constexpr const char *HUB_BACKUP_IS_SOURCE  = "répertoire de sauvegarde %s : c'est le répertoire des volets lui-même, rien n'est copié";
inline constexpr const char *HUB_BACKUP_NOT_FILE   = "%s n'est pas un fichier ordinaire (lien, tube, répertoire ?) : non copié, retirez-le";
inline constexpr const char *HUB_BACKUP_MORE       = "%s (et %zu autre(s) fichier(s) non copié(s))";
inline constexpr const char *HUB_BACKUP_SOURCE_FILE = "%s non copié : %s";
inline constexpr const char *HUB_BACKUP_NOT_REGULAR = "pas un fichier ordinaire";
inline constexpr const char *HUB_BACKUP_RESTORE_FIRST = "%s ne contient aucun volet et la sauvegarde %s en a (%zu fichier(s)) : rien n'est copié ; restaurez d'abord : ombrix-hub --restore %s";
inline constexpr const char *HUB_BACKUP_BEHIND     = "copie en cours dans %s : %zu fichier(s) de config/ sur %zu pas encore à jour";
inline constexpr const char *HUB_LOG_BACKUP_FAILED = "sauvegarde impossible : %s (nouvel essai toutes les %d s, les commandes continuent)";
inline constexpr const char *HUB_LOG_BACKUP_BACK   = "sauvegarde rétablie dans %s";
inline constexpr const char *HUB_RESTORE_NO_COPY   = "copie %s introuvable (répertoire absent ou illisible)\n";
inline constexpr const char *HUB_RESTORE_EMPTY     = "aucun volet dans la copie %s : rien à restaurer\n";
inline constexpr const char *HUB_RESTORE_BAD_COPY  = "copie %s incomplète ou abîmée, rien n'est restauré :\n";
inline constexpr const char *HUB_RESTORE_BAD_TYPE  = "volet %d de la copie %s : type %d inconnu, rien n'est restauré\n";
inline constexpr const char *HUB_RESTORE_NOT_EMPTY = "%s contient déjà des volets (%s) : rien n'est restauré (--force pour écrire la copie par-dessus)\n";
inline constexpr const char *HUB_RESTORE_WRITE     = "volet %d : écriture dans %s impossible (%s) : restauration interrompue\n";
inline constexpr const char *HUB_RESTORE_RADIO     = "volet %d (%s) restauré : code tournant %d de la copie, %d désormais (+%d)\n";
inline constexpr const char *HUB_RESTORE_WIRED     = "volet %d (%s) restauré : filaire, sans code tournant\n";
inline constexpr const char *HUB_RESTORE_DONE      = "%zu volet(s) restauré(s) de %s dans %s (copie du %s) ; codes tournants avancés de %d pour couvrir les commandes parties depuis la copie\n";
inline constexpr const char *HUB_RESTORE_OLD       = "attention : la copie date du %s ; si plus de %d commandes sont parties depuis, les premiers ordres seront ignorés par ces volets, à répéter jusqu'à ce qu'ils obéissent (voir « Carte SD perdue » dans le README)\n";
inline constexpr const char *HUB_RESTORE_NOT_FILE  = "copie %s : %s n'est pas un fichier ordinaire (lien, tube, répertoire ou périphérique), rien n'est restauré\n";
inline constexpr const char *HUB_RESTORE_TOO_BIG   = "copie %s : %s dépasse %zu octets, plus qu'ombrix ne lit d'un fichier de volet, rien n'est restauré\n";
inline constexpr const char *HUB_RESTORE_UNREADABLE = "copie %s : %s illisible (%s), rien n'est restauré\n";
inline constexpr const char *HUB_RESTORE_BAD_COUNTER = "copie %s : le compteur %s n'est pas écrit comme ombrix l'écrit (des chiffres seuls, sans blanc, sans « + » ni zéro en tête ; un « - » seulement après le passage de 2147483647), rien n'est restauré\n";
inline constexpr const char *HUB_RESTORE_SAME_REMOTE = "copie %s : %s et %s portent la même adresse de télécommande (%d), rien n'est restauré\n";
inline constexpr const char *HUB_RESTORE_SAME_KEPT = "copie %s : %s porte la même adresse de télécommande (%d) que %s, volet gardé car absent de la copie, rien n'est restauré\n";
inline constexpr const char *HUB_RESTORE_SELF      = "la copie %s est le répertoire des volets %s lui-même : rien n'est restauré\n";
inline constexpr const char *HUB_RESTORE_DIR_THERE = "%s est un répertoire : le volet %d ne peut pas y être écrit, rien n'est restauré\n";
inline constexpr const char *HUB_USAGE_RESTORE     = "       ombrix-hub --restore REP [--conf FICHIER] [--force]   (remet une sauvegarde dans config/)\n";
// Web page and REST API: start-up refusals (exit 2, or 1 when the address
// cannot be taken), the journal, and the "erreur" of refused requests.
inline constexpr const char *HUB_WEB_BAD_LISTEN    = "[http] listen = « %s » : attendu hôte:port, par exemple 127.0.0.1:8080 ou [::1]:8080";
inline constexpr const char *HUB_WEB_OPEN_NO_TOKEN = "[http] listen = « %s » n'est pas une adresse de cette machine seule : donnez un token_file (un jeton dans un fichier lisible par son seul propriétaire, chmod 600) ou écoutez sur 127.0.0.1";
inline constexpr const char *HUB_WEB_EMPTY_TOKEN   = "[http] token_file = %s : le fichier ne contient pas de jeton";
inline constexpr const char *HUB_WEB_BAD_TOKEN     = "[http] token_file = %s : le jeton ne doit contenir que des caractères imprimables, sans espace";
inline constexpr const char *HUB_WEB_NO_LISTEN     = "[http] impossible d'écouter sur %s (adresse occupée ou absente de cette machine ?)";
inline constexpr const char *HUB_LOG_WEB_UP        = "page web : %s";
inline constexpr const char *HUB_LOG_WEB_UP_ANY    = "page web : %s (toutes les adresses de cette machine, port %d)";
inline constexpr const char *HUB_LOG_WEB_REFUSED   = "web : requête refusée (%d %s) : %s %s de %s";
inline constexpr const char *HUB_LOG_WEB_DROPPED   = "web : %d autres requêtes refusées non journalisées";
inline constexpr const char *HUB_WEB_ERR_BAD_REQUEST = "requête invalide";
inline constexpr const char *HUB_WEB_ERR_DOTS      = "chemin invalide";
inline constexpr const char *HUB_WEB_ERR_NOT_FOUND = "chemin inconnu";
inline constexpr const char *HUB_WEB_ERR_UNKNOWN_SHUTTER = "volet inconnu";
inline constexpr const char *HUB_WEB_ERR_UNKNOWN_GROUP = "groupe inconnu";
inline constexpr const char *HUB_WEB_ERR_METHOD    = "méthode non permise";
inline constexpr const char *HUB_WEB_ERR_TOKEN     = "jeton absent ou faux";
inline constexpr const char *HUB_WEB_ERR_ORIGIN    = "appel d'une autre origine refusé";
inline constexpr const char *HUB_WEB_ERR_HOST      = "nom d'hôte refusé";
inline constexpr const char *HUB_WEB_ERR_TOO_LONG  = "requête trop longue";
inline constexpr const char *HUB_WEB_ERR_LENGTH    = "longueur du corps ambiguë : un seul Content-Length, sans Transfer-Encoding";
inline constexpr const char *HUB_WEB_ERR_MEDIA     = "corps JSON attendu (Content-Type: application/json)";
inline constexpr const char *HUB_WEB_ERR_JSON      = "JSON invalide : attendu {\"position\": 0 à 100}";
inline constexpr const char *HUB_WEB_ERR_RATE      = "trop de requêtes, réessayez dans un instant";
inline constexpr const char *HUB_WEB_ERR_STREAMS   = "trop de pages ouvertes sur le flux d'événements";
inline constexpr const char *HUB_WEB_ERR_STOPPING  = "le hub s'arrête";

// The page's pairing dialogue, which has Annuler and Continuer buttons.
inline constexpr const char *HUB_PAGE_PAIR =
    "Mettez le volet à mi-course, puis appuyez sur la touche PROG de la télécommande qui le "
    "pilote déjà : il fait un petit mouvement de haut en bas. Appuyez alors sur Continuer : "
    "le volet refait ce mouvement, il est programmé et obéit aussi à ce hub.";
inline constexpr const char *HUB_PAGE_UNPAIR =
    "Mettez le volet à mi-course, puis appuyez sur la touche PROG de la télécommande qui le "
    "pilote : il fait un petit mouvement de haut en bas. Appuyez alors sur Continuer : le "
    "volet refait ce mouvement, il est déprogrammé et n'obéit plus à ce hub.";
// clang-format on

// Groups and the favourite position.
// clang-format off
inline constexpr const char *HUB_WORD_MY           = "position favorite (my)";
inline constexpr const char *HUB_ERR_MY_POSITION   = "%s : [shutter.%d] my_position doit être un nombre entier de 0 à 100\n";
inline constexpr const char *HUB_ERR_REPEAT        = "%s : [shutter.%d] repeat doit être un nombre entier de 0 à %d (répétitions de plus de chaque trame, pour un volet loin de l'émetteur)\n";
inline constexpr const char *HUB_ERR_GROUP_ID      = "%s : [group.%s] : nom de groupe invalide (lettres, chiffres et _, 32 au plus)\n";
inline constexpr const char *HUB_ERR_GROUP         = "%s : [group.%s] : shutters doit être une liste non vide de numéros de volet distincts, name un texte de 1 à 64 octets\n";
inline constexpr const char *HUB_ERR_GROUP_MEMBER  = "[group.%s] : le volet %d n'existe pas dans %s\n";
// The MQTT link: why a connection failed, and the fix (one line per cause).
inline constexpr const char *HUB_LOG_MQTT_NO_LISTENER = "courtier MQTT %s:%d injoignable : connexion refusée (rien n'écoute à cette adresse : vérifiez host et port dans [mqtt], et que le courtier tourne) ; nouvel essai de 1 s à 30 s";
inline constexpr const char *HUB_LOG_MQTT_NO_NAME  = "courtier MQTT %s:%d injoignable : nom introuvable (vérifiez host dans [mqtt], ou le DNS de la carte) ; nouvel essai de 1 s à 30 s";
inline constexpr const char *HUB_LOG_MQTT_NO_ROUTE = "courtier MQTT %s:%d injoignable : %s (vérifiez host dans [mqtt] et le réseau de la carte) ; nouvel essai de 1 s à 30 s";
inline constexpr const char *HUB_LOG_MQTT_TIMEOUT  = "courtier MQTT %s:%d injoignable : pas de réponse en %d s (vérifiez host, port et le pare-feu) ; nouvel essai de 1 s à 30 s";
inline constexpr const char *HUB_LOG_MQTT_TLS_CA   = "courtier MQTT %s:%d : certificat du courtier refusé (autorité inconnue, ou nom différent de host) : vérifiez cafile (%s) et host dans [mqtt]";
inline constexpr const char *HUB_LOG_MQTT_TLS      = "courtier MQTT %s:%d : échec TLS (%s) : vérifiez que ce port est celui de TLS, et cafile (%s)";
inline constexpr const char *HUB_LOG_MQTT_AUTH     = "courtier MQTT %s:%d : connexion refusée, accès non autorisé (%s) : vérifiez username (« %s ») et le mot de passe de password_file (%s) dans [mqtt]";
inline constexpr const char *HUB_LOG_MQTT_LOST     = "courtier MQTT %s:%d : connexion perdue (%s) ; nouvel essai de 1 s à 30 s";
inline constexpr const char *HUB_LOG_MQTT_NODE_GONE = "MQTT : annonces de l'ancien nœud « %s » retirées";
inline constexpr const char *HUB_LOG_MQTT_OVERSIZED = "MQTT : %s : paquet de %d octets reçu malgré la limite de %u Kio annoncée au courtier (MQTT 5) : ignoré";
inline constexpr const char *HUB_WORD_NONE         = "aucun";
inline constexpr const char *HUB_WORD_CLOSED       = "fermée par le courtier";
inline constexpr const char *HUB_WORD_CLOSED_EARLY = "fermée par le courtier avant sa réponse";
inline constexpr const char *HUB_BOARD_ENTITY      = "connexion";
// clang-format on

// Home Assistant's names of the entities beside the covers.
// clang-format off
inline constexpr const char *HUB_MQTT_MY_ENTITY     = "Position favorite";
inline constexpr const char *HUB_MQTT_NEXT_ENTITY   = "Prochain mouvement";
inline constexpr const char *HUB_MQTT_BACKUP_ENTITY = "Sauvegarde";
inline constexpr const char *HUB_MQTT_GROUP_MODEL   = "Groupe de volets";
// clang-format on
inline constexpr const char *HUB_MQTT_BAD_GROUP = "groupe inconnu";

} // namespace ombrix::hub
