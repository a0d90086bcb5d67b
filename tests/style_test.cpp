// Source hygiene: no tabs or trailing blanks, and the radio and GPIO layers
// print nothing of their own (they return a status; their callers speak).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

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
    for (const char *dir : {"src/rts", "src/gpio"}) {
        for (const fs::path &p : sources(dir)) {
            std::string text = read_file_text(p.string());
            std::smatch m;
            EXPECT_FALSE(std::regex_search(text, m, printing)) << p << ": " << m.str();
        }
    }
}

} // namespace
