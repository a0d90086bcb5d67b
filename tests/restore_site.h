// An install for ombrix-hub --restore: its hub.toml, its config/ and a copy
// beside it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "records/records.h"

using namespace ombrix::records;

struct restore_site {
    install inst;
    std::string conf = inst.root + "/hub.toml";
    std::string copy = inst.root + "/cle/";
    restore_site()
    {
        write_file_text(conf, "config = \"" + inst.dir + "\"\n[http]\n");
        std::filesystem::create_directory(copy);
    }
    // Shutter n of the copy, both files as given.
    void in_copy(int n, const std::string &settings_text, const std::string &counter) const
    {
        write_file_text(get_nom_fichier_volet(n, copy, KIND_CONFIG), settings_text);
        write_file_text(get_nom_fichier_volet(n, copy, KIND_COUNTER), counter);
    }
    std::vector<std::string> args(const std::vector<std::string> &extra = {}) const
    {
        std::vector<std::string> a = {"--restore", copy, "--conf", conf};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    run_result restore(const std::vector<std::string> &extra = {},
                       const char *program = OMBRIX_HUB_BIN,
                       const std::vector<std::string> &env = {}) const
    {
        return run_program(program, args(extra), "", env);
    }
};
