// Runs a fuzz target without libFuzzer: its own seeds first, then every file given,
// or every file in every directory given. With --write-seeds DIR it writes the seeds
// there instead (the starting corpus of a fuzzing run).
//   <target>_replay [--write-seeds DIR] [FILE|DIR]...
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

bool ReadFile(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The regular files of a directory, sorted so a run is the same every time.
std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> files;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return files;
    while (dirent* e = readdir(d)) {
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(path);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

int WriteSeeds(const std::string& dir) {
    mkdir(dir.c_str(), 0755);
    const std::vector<std::vector<uint8_t>> seeds = FuzzSeeds();
    for (size_t i = 0; i < seeds.size(); ++i) {
        const std::string path = dir + "/seed-" + std::to_string(i);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
        if (!out) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    printf("%zu seeds written to %s\n", seeds.size(), dir.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--write-seeds") == 0) return WriteSeeds(argv[2]);

    size_t runs = 0;
    for (const std::vector<uint8_t>& seed : FuzzSeeds()) {
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
        ++runs;
    }
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            printf("%s: not there, skipped\n", argv[i]);
            continue;
        }
        std::vector<std::string> files = S_ISDIR(st.st_mode) ? FilesIn(argv[i]) : std::vector<std::string>{argv[i]};
        for (const std::string& path : files) {
            std::vector<uint8_t> bytes;
            if (!ReadFile(path, &bytes)) {
                fprintf(stderr, "cannot read %s\n", path.c_str());
                return 1;
            }
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++runs;
        }
    }
    printf("%zu inputs replayed\n", runs);
    return 0;
}
