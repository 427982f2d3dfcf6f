// Without libFuzzer: runs every file named on the command line, or found
// in a directory named there, through the target once. CTest replays the
// seed corpus and every input that once made a target fail.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"

#pragma weak LLVMFuzzerInitialize

namespace {

bool run_file(const std::string& path)
{
    FILE* const f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        perror(path.c_str());
        return false;
    }
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), f)) > 0)
        data.insert(data.end(), chunk, chunk + got);
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        perror(path.c_str());
        return false;
    }
    // An empty vector has no data(); the targets get a valid pointer anyway.
    static const uint8_t empty = 0;
    LLVMFuzzerTestOneInput(data.empty() ? &empty : data.data(), data.size());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);

    size_t runs = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            perror(argv[i]);
            ok = false;
            continue;
        }
        std::vector<std::string> files;
        if (S_ISDIR(st.st_mode)) {
            DIR* const dir = opendir(argv[i]);
            if (dir == nullptr) {
                perror(argv[i]);
                ok = false;
                continue;
            }
            while (const dirent* e = readdir(dir))
                if (e->d_name[0] != '.')
                    files.push_back(std::string(argv[i]) + "/" + e->d_name);
            closedir(dir);
            std::sort(files.begin(), files.end());
        } else {
            files.emplace_back(argv[i]);
        }
        for (const std::string& f : files) {
            ok = run_file(f) && ok;
            ++runs;
        }
    }
    printf("%zu inputs replayed\n", runs);
    return ok ? 0 : 1;
}
