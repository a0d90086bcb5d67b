// The two files of a shutter: names, formats, reading and the counter advance.
//
// Settings file: "name address type sense auto prog sun_am sun_pm abs_am abs_pm"
// on one line without a final line feed; any white space separates fields
// and anything after the tenth is ignored. Counter file: one decimal integer.
#include "records/records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/base.h"
#include "base/fd.h"
#include "base/files.h"
#include "records/kinds.h"
#include "records/texts.h"

namespace ombrix::records {
using namespace ombrix::base;

namespace {

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Splits on white space; false when a NUL byte shows the file is not text.
bool split_words(std::string_view text, std::vector<std::string_view> &words, size_t max)
{
    if (text.find('\0') != std::string_view::npos)
        return false;
    size_t i = 0;
    while (words.size() < max) {
        while (i < text.size() && is_blank(text[i]))
            ++i;
        if (i == text.size())
            break;
        size_t start = i;
        while (i < text.size() && !is_blank(text[i]))
            ++i;
        words.push_back(text.substr(start, i - start));
    }
    return true;
}

// A whole word of optional sign and decimal digits within [lo, hi].
bool parse_number(std::string_view w, int64_t lo, int64_t hi, int64_t &out)
{
    size_t i = 0;
    bool negative = false;
    if (i < w.size() && (w[i] == '+' || w[i] == '-'))
        negative = w[i++] == '-';
    if (i == w.size())
        return false;
    int64_t v = 0;
    for (; i < w.size(); ++i) {
        if (w[i] < '0' || w[i] > '9')
            return false;
        v = v * 10 + (w[i] - '0');
        if (v > int64_t(UINT32_MAX) + 1)
            return false;
    }
    v = negative ? -v : v;
    if (v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Minutes after midnight are written with "%d" but read as unsigned, so a
// hand-written negative value is kept through its 32-bit reading.
bool parse_uint32(std::string_view w, uint32_t &out)
{
    int64_t v;
    if (!parse_number(w, INT32_MIN, UINT32_MAX, v))
        return false;
    out = uint32_t(v);
    return true;
}

// A bounded read's errno as the loader's result.
int file_result(int err)
{
    return err == 0 ? FILE_READ : err == ENOENT || err == ENOTDIR ? FILE_MISSING : FILE_MALFORMED;
}

// name in dir, as read_file below.
int read_in(const dir_handle &dir, const std::string &name, std::string &text)
{
    return file_result(read_regular(dir, name, MAX_FILE_BYTES, text, nullptr, true));
}

// FILE_READ with the text (its first MAX_FILE_BYTES), FILE_MISSING when
// nothing has that name, FILE_MALFORMED when it cannot be read or is no
// regular file: a link is never followed (config/ is the gpio
// group's to write), a FIFO or a device would hold the reader forever.
int read_file(const std::string &path, std::string &text)
{
    std::string d, name;
    split_path(path, d, name);
    dir_handle dir;
    if (int err = dir.open(d, true); err != 0)
        return file_result(err);
    return read_in(dir, name, text);
}

// The shutter number of "N_config.txt" or "N_RLC" as this program names
// them (plain decimal, no leading zero); -1 for any other name.
int shutter_number(const std::string &name)
{
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9')
        ++digits;
    std::string rest = name.substr(digits);
    if (digits == 0 || digits > 10 || (digits > 1 && name[0] == '0') ||
        (rest != "_config.txt" && rest != "_RLC"))
        return -1;
    long long v = std::stoll(name.substr(0, digits));
    return v > INT_MAX ? -1 : int(v);
}

} // namespace

bool parse_int32(std::string_view w, int32_t &out)
{
    int64_t v;
    if (!parse_number(w, INT32_MIN, INT32_MAX, v))
        return false;
    out = int32_t(v);
    return true;
}

bool parse_settings(std::string_view text, volet_settings &out)
{
    std::vector<std::string_view> w;
    if (!split_words(text, w, 10) || w.size() < 10 || w[0].size() >= size_t(NAME_SIZE))
        return false;
    volet_settings s;
    s.nom = std::string(w[0]);
    if (!parse_int32(w[1], s.adresse) || !parse_int32(w[2], s.type) || !parse_int32(w[3], s.sens) ||
        !parse_int32(w[4], s.validation) || !parse_int32(w[5], s.type_prog) ||
        !parse_int32(w[6], s.soleil_matin) || !parse_int32(w[7], s.soleil_soir) ||
        !parse_uint32(w[8], s.absolu_matin) || !parse_uint32(w[9], s.absolu_soir))
        return false;
    out = s;
    return true;
}

bool parse_counter(std::string_view text, int32_t &out)
{
    std::vector<std::string_view> w;
    return split_words(text, w, 2) && w.size() == 1 && parse_int32(w[0], out);
}

std::string format_settings(const volet_settings &s)
{
    char line[NAME_SIZE + 10 * 12];
    std::snprintf(line, sizeof line, "%s %d %d %d %d %d %d %d %d %d", s.nom.c_str(), s.adresse,
                  s.type, s.sens, s.validation, s.type_prog, s.soleil_matin, s.soleil_soir,
                  int32_t(s.absolu_matin), int32_t(s.absolu_soir));
    return line;
}

std::string get_nom_fichier_volet(int n, const std::string &dir, int kind)
{
    return dir + std::to_string(n) + (kind == KIND_COUNTER ? "_RLC" : "_config.txt");
}

bool check_file_existe(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int check_volet_existe(int n, const std::string &dir)
{
    bool counter = check_file_existe(get_nom_fichier_volet(n, dir, KIND_COUNTER));
    bool config = check_file_existe(get_nom_fichier_volet(n, dir, KIND_CONFIG));
    if (counter && config)
        return 1;
    if (counter)
        return -1;
    if (config)
        return -2;
    return 0;
}

int read_settings_file(int n, const std::string &dir, volet_settings &out)
{
    std::string text;
    int rc = read_file(get_nom_fichier_volet(n, dir, KIND_CONFIG), text);
    return rc == FILE_READ && !parse_settings(text, out) ? FILE_MALFORMED : rc;
}

namespace {

// A counter file's read (rc, text) as its value: FILE_MALFORMED when the
// text is no counter.
int counter_result(int rc, const std::string &text, int32_t &out)
{
    return rc == FILE_READ && !parse_counter(text, out) ? FILE_MALFORMED : rc;
}

} // namespace

int read_counter_file(int n, const std::string &dir, int32_t &out)
{
    std::string text;
    return counter_result(read_file(get_nom_fichier_volet(n, dir, KIND_COUNTER), text), text, out);
}

std::string read_error(int n, const std::string &dir, int kind, int result)
{
    if (result == FILE_READ)
        return "";
    bool missing = result == FILE_MISSING;
    const char *fmt = kind == KIND_COUNTER ? (missing ? MSG_COUNTER_NOT_FOUND : MSG_COUNTER_FORMAT)
                                           : (missing ? MSG_CONFIG_NOT_FOUND : MSG_CONFIG_FORMAT);
    std::string path = get_nom_fichier_volet(n, dir, kind);
    std::vector<char> buf(path.size() + 128);
    std::snprintf(buf.data(), buf.size(), fmt, path.c_str(), n);
    return buf.data();
}

namespace {

// Closes d.
std::vector<int> numbers_in(DIR *d)
{
    std::vector<int> out;
    if (d == nullptr)
        return out;
    while (const dirent *e = readdir(d)) {
        int n = shutter_number(e->d_name);
        if (n >= 0)
            out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

} // namespace

std::vector<int> shutter_numbers(const std::string &dir)
{
    return numbers_in(opendir(dir.c_str()));
}

std::vector<int> shutter_numbers(const dir_handle &dir)
{
    // A descriptor of its own: the directory's offset is not shared with dir.
    int fd = openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd < 0 ? nullptr : fdopendir(fd);
    if (d == nullptr && fd >= 0)
        close(fd);
    return numbers_in(d);
}

volet volet_from(int n, const volet_settings &s, int32_t counter)
{
    volet v;
    v.n = n;
    v.NOM_DU_VOLET = s.nom;
    v.TYPE_VOLET = s.type;
    v.SENS_TELECOMMANDE = s.sens;
    v.VALIDATION_PROG_AUTO = s.validation;
    v.TYPE_PROG = s.type_prog;
    v.OFFSET_MN_SOLEIL_MATIN = s.soleil_matin;
    v.OFFSET_MN_SOLEIL_SOIR = s.soleil_soir;
    v.OFFSET_MN_ABSOLU_MATIN = s.absolu_matin;
    v.OFFSET_MN_ABSOLU_SOIR = s.absolu_soir;
    if (is_wired_kind(s.type)) {
        v.PIN_MONTE = s.adresse;
        v.PIN_DESCENTE = counter;
    } else {
        v.ADRESSE_TELECOMMANDE = s.adresse;
        v.ROLLING_CODE = counter;
    }
    return v;
}

int load_volet(int n, const std::string &dir, volet &v, std::string &cause)
{
    volet_settings s;
    int settings = read_settings_file(n, dir, s);
    int32_t code = 0;
    int counter = read_counter_file(n, dir, code);
    v = volet_from(n, s, counter == FILE_READ ? code : 0);
    cause = read_error(n, dir, KIND_CONFIG, settings) + read_error(n, dir, KIND_COUNTER, counter);
    return settings != FILE_READ || counter != FILE_READ ? 1 : 0;
}

int lire_volet(int n, bool silent, const std::string &dir, volet &v)
{
    std::string cause;
    int rc = load_volet(n, dir, v, cause);
    std::fputs(cause.c_str(), stdout);
    if (!silent && rc == 0)
        affiche_volet(v);
    return rc;
}

int take_code(int n, const std::string &dir, int32_t &code, std::string &cause)
{
    dir_handle d;
    if (int err = d.open(dir, true); err != 0) {
        cause = read_error(n, dir, KIND_COUNTER, file_result(err)) + MSG_RLC_ERROR;
        return 1;
    }
    return take_code(n, d, dir, code, cause);
}

int take_code(int n, const dir_handle &d, const std::string &dir, int32_t &code, std::string &cause)
{
    if (!d)
        return take_code(n, dir, code, cause);
    const std::string name = get_nom_fichier_volet(n, "", KIND_COUNTER);
    std::string text;
    int32_t read = 0;
    if (int rc = counter_result(read_in(d, name, text), text, read); rc != FILE_READ) {
        cause = read_error(n, dir, KIND_COUNTER, rc) + MSG_RLC_ERROR;
        return 1;
    }
    // Two's complement wrap at INT32_MAX; the 16 bits sent stay continuous.
    int32_t next = int32_t(uint32_t(read) + 1u);
    if (int err = overwrite_file(d, name, std::to_string(next)); err != 0) {
        errno = err;
        cause = MSG_RLC_ERROR;
        return 1;
    }
    cause.clear();
    code = read;
    return 0;
}

int advance_counter(volet &v, const std::string &dir, std::string &cause)
{
    int32_t code;
    if (take_code(v.n, dir, code, cause) != 0)
        return 1;
    v.ROLLING_CODE = int32_t(uint32_t(code) + 1u);
    return 0;
}

int incremente_RLC(volet &v, const std::string &dir)
{
    std::string cause;
    int rc = advance_counter(v, dir, cause);
    std::fputs(cause.c_str(), stdout);
    return rc;
}

int write_file_atomic(const std::string &path, std::string_view text)
{
    int err = replace_file_at_path(path, text);
    errno = err;
    return err == 0 ? 0 : -1;
}

} // namespace ombrix::records
