// Texts of ombrix-hub: configuration errors, the journal's lines and usage.
#pragma once

// clang-format off
inline constexpr const char *HUB_USAGE =
    "usage : ombrix-hub [--conf FICHIER]   (par défaut /etc/ombrix/hub.toml)\n";
// HUB_USAGE spells out the same path in its own literal, so the two change together.
inline constexpr const char *HUB_DEFAULT_CONF = "/etc/ombrix/hub.toml";

// Configuration (exit 2).
inline constexpr const char *HUB_ERR_PREFIX        = "ombrix-hub : ";
inline constexpr const char *HUB_ERR_CONF_READ     = "fichier de configuration %s illisible : %s\n";
inline constexpr const char *HUB_ERR_CONF_SYNTAX   = "%s, ligne %d : %s\n";
inline constexpr const char *HUB_ERR_UNKNOWN_KEY   = "%s : clé inconnue « %s »\n";
inline constexpr const char *HUB_ERR_KEY_TYPE      = "%s : « %s » doit être %s\n";
inline constexpr const char *HUB_ERR_NOTHING       = "%s : ni [mqtt] ni [http] : rien à servir\n";
inline constexpr const char *HUB_ERR_NODE          = "%s : nom de nœud « %s » invalide (lettres, chiffres, _ et - seulement)\n";
inline constexpr const char *HUB_ERR_NO_NODE       = "%s : nom d'hôte « %s » inutilisable comme nœud : indiquez node dans [mqtt]\n";
inline constexpr const char *HUB_ERR_PORT          = "%s : port %lld hors de 1 à 65535\n";
inline constexpr const char *HUB_ERR_SHUTTER_NUM   = "%s : [shutter.%s] : le numéro de volet doit être un entier positif\n";
inline constexpr const char *HUB_ERR_TRAVEL        = "%s : [shutter.%d] %s doit être un nombre de secondes entre 1 et 600\n";
inline constexpr const char *HUB_ERR_REMOTE        = "%s : [shutter.%d] remotes : identifiant « %s » invalide (nombre décimal ou 0x hexadécimal)\n";
inline constexpr const char *HUB_ERR_PREFIX_BAD    = "%s : discovery_prefix « %s » invalide\n";
inline constexpr const char *HUB_ERR_SECRET_READ   = "fichier secret %s illisible : %s\n";
inline constexpr const char *HUB_ERR_SECRET_OPEN   = "fichier secret %s lisible par le groupe ou par tous : refusé (chmod 600 %s)\n";
inline constexpr const char *HUB_ERR_SECRET_KIND   = "fichier secret %s : ce n'est pas un fichier ordinaire\n";
inline constexpr const char *HUB_ERR_SECRET_BIG    = "fichier secret %s trop grand\n";
inline constexpr const char *HUB_ERR_CAFILE        = "fichier d'autorité %s illisible\n";
inline constexpr const char *HUB_ERR_NO_DIR        = "Le repertoire %s doit exister. Ce repertoire contiendra tous les fichiers de config des volets\n";

// Runtime failures (exit 1).
inline constexpr const char *HUB_ERR_GPIO          = "broches GPIO inutilisables : %s\n";
inline constexpr const char *HUB_ERR_MQTT_INIT     = "client MQTT impossible à créer : %s\n";
inline constexpr const char *HUB_ERR_WATCH         = "surveillance de %s impossible : %s\n";
inline constexpr const char *HUB_ERR_THREAD        = "tâche impossible à lancer : %s\n";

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
inline constexpr const char *HUB_LOG_OUTSIDE_UNKNOWN = "volet %d : code tournant avancé par un autre programme, commande inconnue";
inline constexpr const char *HUB_LOG_REMOTE        = "volet %d : %s par la télécommande %u";
inline constexpr const char *HUB_LOG_NEW           = "volet %d (%s) annoncé";
inline constexpr const char *HUB_LOG_CHANGED       = "volet %d (%s) modifié";
inline constexpr const char *HUB_LOG_GONE          = "volet %d retiré";
inline constexpr const char *HUB_LOG_UNREADABLE    = "volet %d illisible, ignoré : %s";
inline constexpr const char *HUB_LOG_STOP_AT_REST  = "volet %d : arrêt ignoré, le volet est à l'arrêt (la touche stop d'un volet arrêté l'enverrait à sa position favorite)";
inline constexpr const char *HUB_LOG_STATE_WRITE   = "positions non enregistrées dans %s : %s";
inline constexpr const char *HUB_LOG_STATE_BAD     = "positions de %s illisibles : ignorées";
inline constexpr const char *HUB_LOG_RADIO_START   = "écoute radio : %s";
inline constexpr const char *HUB_LOG_RADIO_ENDED   = "écoute radio terminée (état %d) : relance dans %d s";
inline constexpr const char *HUB_LOG_RADIO_LONG    = "écoute radio : ligne de plus de %zu octets ignorée";
inline constexpr const char *HUB_LOG_RADIO_BAD     = "écoute radio : ligne illisible ignorée";
inline constexpr const char *HUB_LOG_REPEATED      = " (%u message(s) identique(s) non répété(s))\n";

// Refusals of hub_submit.
inline constexpr const char *HUB_REJ_UNKNOWN       = "volet %d inconnu";
// Goes with 409 from hub::submit, for ORDER_STOP and ORDER_MY alike. submit_group skips such a
// member for a stop, but not for ORDER_MY, so a group can still receive this text.
inline constexpr const char *HUB_REJ_NO_STOP       = "volet %d filaire (Bubendorff) : pas d'arrêt possible";
// Goes with 409, either because the kind has no positions or because the shutter is not timed;
// hence the two keys named in the text.
inline constexpr const char *HUB_REJ_NO_POSITION   = "volet %d : position impossible sans temps de course (travel_up_s, travel_down_s) d'un volet radio";
// Goes with 409 and serves both pairing and unpairing.
inline constexpr const char *HUB_REJ_NO_PROG       = "volet %d filaire (Bubendorff) : pas d'appairage radio";
// Goes with 400. 0 and 100 are accepted; -1 and 101 are refused.
inline constexpr const char *HUB_REJ_RANGE         = "position %d hors de 0 à 100";
// Goes with 429 when this shutter alone has used up its orders for the window; the others can
// still be moved.
inline constexpr const char *HUB_REJ_FLOOD         = "volet %d : trop d'ordres, ordre refusé";
// Goes with 429 too, but for the queue shared by every shutter, so no number is given.
inline constexpr const char *HUB_REJ_FULL          = "file d'ordres pleine, ordre refusé";
// Goes with 409 and is tested before the shutter is looked up: during a stop, even an unknown
// number gets this answer.
inline constexpr const char *HUB_REJ_STOPPING      = "arrêt en cours, ordre refusé";

// Words of the journal for each movement.
inline constexpr const char *HUB_WORD_UP    = "montée";
inline constexpr const char *HUB_WORD_DOWN  = "descente";
inline constexpr const char *HUB_WORD_STOP  = "arrêt";
inline constexpr const char *HUB_WORD_PROG  = "appairage";
inline constexpr const char *HUB_WORD_POS   = "position %d";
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
inline constexpr const char *HUB_WORD_NONE         = "aucun";
inline constexpr const char *HUB_WORD_CLOSED       = "fermée par le courtier";
inline constexpr const char *HUB_WORD_CLOSED_EARLY = "fermée par le courtier avant sa réponse";
inline constexpr const char *HUB_BOARD_ENTITY      = "connexion";
// clang-format on
