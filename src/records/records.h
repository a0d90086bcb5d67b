// Shutter records: the settings and counter files of a shutter, the value
// they load into, and its printed summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace ombrix::records {
using namespace ombrix::base;

inline constexpr int NAME_SIZE = 50; // at most 49 bytes of text
inline constexpr int PATH_SIZE = 1000;
// The loader reads this much of a file and no more: a real settings line or
// counter is tiny, so a larger file is not one this program wrote.
inline constexpr size_t MAX_FILE_BYTES = 65536;

// Kind flag of get_nom_fichier_volet: the counter file, or (any other value)
// the settings file.
inline constexpr int KIND_COUNTER = 1;
inline constexpr int KIND_CONFIG = 0;

enum { TYPE_SOMFY = 0, TYPE_BUBENDORFF = 1, TYPE_SOMFY_STOP = 2 };

// The ten fields of a settings file, in file order.
struct volet_settings {
    std::string nom;
    int32_t adresse = 0, type = 0, sens = 0, validation = 0, type_prog = 0;
    int32_t soleil_matin = 0, soleil_soir = 0;
    uint32_t absolu_matin = 0, absolu_soir = 0;
};

// Pure parsers: false when the text is not a well-formed file of that kind
// (parse_int32: one word, optional sign, within the signed 32-bit range).
bool parse_int32(std::string_view word, int32_t &out);
bool parse_settings(std::string_view text, volet_settings &out);
bool parse_counter(std::string_view text, int32_t &out);
std::string format_settings(const volet_settings &s);

std::string get_nom_fichier_volet(int n, const std::string &dir, int kind);
bool check_file_existe(const std::string &path);
int check_volet_existe(int n, const std::string &dir);
// One file of shutter n read and checked, without a word printed.
enum { FILE_READ = 0, FILE_MISSING = 1, FILE_MALFORMED = 2 };
int read_settings_file(int n, const std::string &dir, volet_settings &out);
int read_counter_file(int n, const std::string &dir, int32_t &out);
// The reader's message for such a result (kind flag as above), "" for FILE_READ.
std::string read_error(int n, const std::string &dir, int kind, int result);
// Numbers of the shutters with at least one file in dir, in increasing order.
std::vector<int> shutter_numbers(const std::string &dir);
// The same in a directory already opened.
std::vector<int> shutter_numbers(const dir_handle &dir);

// A shutter as the commands drive it: its settings and counter read once,
// then passed down and brought back up with what a command changed. A
// wired shutter keeps its two pins as pins: the files hold them in the
// address field and the counter file, which is only the files' business.
struct volet {
    int n = 0; // its number
    std::string NOM_DU_VOLET;
    int32_t ADRESSE_TELECOMMANDE = 0; // radio: the emulated remote's address
    int32_t TYPE_VOLET = 0;
    int32_t SENS_TELECOMMANDE = 0;
    int32_t VALIDATION_PROG_AUTO = 0;
    int32_t TYPE_PROG = 0;
    int32_t OFFSET_MN_SOLEIL_MATIN = 0;
    int32_t OFFSET_MN_SOLEIL_SOIR = 0;
    uint32_t OFFSET_MN_ABSOLU_MATIN = 0;
    uint32_t OFFSET_MN_ABSOLU_SOIR = 0;
    int32_t ROLLING_CODE = 0; // radio: the next rolling code, as on disk
    int32_t PIN_MONTE = 0;    // wired: the pin entered for raising
    int32_t PIN_DESCENTE = 0; // wired: the pin entered for lowering
};

// The value of shutter n from its settings and its counter file's value.
volet volet_from(int n, const volet_settings &s, int32_t counter);

// Shutter n from both files, printing nothing: 0, or 1 with the reader's
// messages in cause (both files are always tried; v keeps what did read).
// lire_volet prints those messages, then the summary unless silent.
int load_volet(int n, const std::string &dir, volet &v, std::string &cause);
int lire_volet(int n, bool silent, const std::string &dir, volet &v);
// Advances shutter n's counter on disk from the value there now (the one
// read of that file in a command: another program may have advanced it),
// printing nothing: 0 with the value read in code, or 1 when it does not
// read or the next value could not be written, with the messages in cause
// ("fichier RLC en erreur " last).
int take_code(int n, const std::string &dir, int32_t &code, std::string &cause);
// take_code for v, whose ROLLING_CODE becomes the value now on disk.
// incremente_RLC prints the messages.
int advance_counter(volet &v, const std::string &dir, std::string &cause);
int incremente_RLC(volet &v, const std::string &dir);
void affiche_volet(const volet &v);

// Replaces a file's whole content so that a crash leaves either the old or
// the new text: temporary file, fsync, rename, fsync of the directory.
// Returns 0, or -1 with errno set.
int write_file_atomic(const std::string &path, std::string_view text);

// PWD when it names the working directory, else nullptr: a caller may change
// directory without updating it.
const char *pwd_if_current(const char *pwd);
// The configuration directory: config/ beside the program, found from the
// working directory pwd (nullptr: the current one) and the program's argv[0];
// ends with "/".
std::string get_dir_config(const char *pwd, const char *program);
// 0 when path is a directory that opens, 1 otherwise.
int check_dir_config(const std::string &path);
// The running program's own directory, with its final "/"; "" when unknown.
std::string program_dir();
// Index of the first (forward) or last c in text, -1 when there is none.
int position_car(const std::string &text, bool forward, char c);

} // namespace ombrix::records
