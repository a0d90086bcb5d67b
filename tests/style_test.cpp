// Source hygiene: no tabs or trailing blanks, the commands, radio and GPIO layers
// print nothing of their own (they return a status; their callers speak),
// and each layer includes only the layers below it (docs/architecture.md).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> sources(const std::string &sub)
{
    std::vector<fs::path> out;
    for (const auto &e :
         fs::recursive_directory_iterator(std::string(OMBRIX_SOURCE_DIR) + "/" + sub))
        if (e.path().extension() == ".cpp" || e.path().extension() == ".h")
            out.push_back(e.path());
    return out;
}

TEST(Style, NoTabsNorTrailingBlanks)
{
    for (const char *dir : {"src", "tests", "bench", "fuzz"}) {
        for (const fs::path &p : sources(dir)) {
            std::string text = read_file_text(p.string());
            int line = 1;
            for (size_t i = 0; i < text.size(); ++i) {
                if (text[i] == '\t')
                    ADD_FAILURE() << p << ":" << line << ": tab";
                if (text[i] == '\n' && i > 0 && text[i - 1] == ' ')
                    ADD_FAILURE() << p << ":" << line << ": trailing blank";
                line += text[i] == '\n';
            }
        }
    }
}

TEST(Style, QuietLayersDoNotPrint)
{
    const std::regex printing(
        R"((^|[^nfs])printf\(|(^|[^f])puts\(|\bstd(out|err)\b|std::c(out|err))");
    for (const char *dir : {"src/rts", "src/gpio", "src/commands"}) {
        for (const fs::path &p : sources(dir)) {
            std::string text = read_file_text(p.string());
            std::smatch m;
            EXPECT_FALSE(std::regex_search(text, m, printing)) << p << ": " << m.str();
        }
    }
}

// Layer -> the layers its files may include besides its own. Programs
// (app, auto, hub) sit side by side at the top and never include each other.
const std::map<std::string, std::set<std::string>> MAY_INCLUDE = {
    {"base", {}},
    {"gpio", {"base"}},
    {"records", {"base"}},
    {"rts", {"gpio", "records", "base"}},
    {"commands", {"rts", "gpio", "records", "base"}},
    {"dialogs", {"commands", "rts", "gpio", "records", "base"}},
    {"app", {"dialogs", "commands", "rts", "gpio", "records", "base"}},
    {"plan", {"records", "base"}},
    {"auto", {"plan", "records", "base"}},
    {"hub", {"plan", "dialogs", "commands", "rts", "gpio", "records", "base"}},
    {"verif", {"rts", "gpio", "records", "base"}},
};

TEST(Style, LayersIncludeOnlyDownward)
{
    const std::regex include(R"re(^\s*#\s*include\s*"([^"]*)")re");
    fs::path root = fs::path(OMBRIX_SOURCE_DIR) / "src";
    int checked = 0;
    for (const fs::path &p : sources("src")) {
        std::string layer = fs::relative(p, root).begin()->string();
        auto rule = MAY_INCLUDE.find(layer);
        if (rule == MAY_INCLUDE.end()) {
            ADD_FAILURE() << p << ": layer " << layer << " has no include rule";
            continue;
        }
        std::istringstream text(read_file_text(p.string()));
        std::string line;
        for (int n = 1; std::getline(text, line); ++n) {
            std::smatch m;
            if (!std::regex_search(line, m, include))
                continue;
            std::string target = m[1].str();
            size_t slash = target.find('/');
            std::string to = slash == std::string::npos ? "" : target.substr(0, slash);
            EXPECT_TRUE(to == layer || rule->second.count(to) != 0)
                << p << ":" << n << ": " << layer << " may not include " << target;
            ++checked;
        }
    }
    EXPECT_GT(checked, 50); // the walk saw the tree
}

} // namespace
