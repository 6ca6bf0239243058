// SPDX-License-Identifier: Apache-2.0
// Load and save throughput of ConfParser on a generated 64 MiB file of
// 200,000 sections of 8 keys; and updateFile after one changed key of a
// 1 MiB commented file against saveFile of the same store, side by side
// (target: update at most 1.3 x save).
#include <kovautils/conf.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kSections = 200000;
constexpr int kKeysPerSection = 8;
constexpr size_t kTargetBytes = 64u * 1024 * 1024;

// Scratch directory and the generated file, removed when the program ends.
class Workspace {
public:
    Workspace() {
        const char* base = getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base ? base : "/tmp") + "/kova-bench-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            perror("mkdtemp");
            exit(1);
        }
        dir_ = pattern;
        input_ = dir_ + "/input.conf";
        output_ = dir_ + "/output.conf";
        generate();
    }
    ~Workspace() {
        unlink(input_.c_str());
        unlink(output_.c_str());
        rmdir(dir_.c_str());
    }

    const std::string& input() const { return input_; }
    const std::string& output() const { return output_; }
    size_t size() const { return size_; }

private:
    // Values are padded so that the file comes out at about 64 MiB; the
    // generator is a fixed linear congruential sequence, the same each run.
    void generate() {
        const size_t perLine = kTargetBytes / (static_cast<size_t>(kSections) * kKeysPerSection);
        std::string text;
        text.reserve(kTargetBytes + kTargetBytes / 8);
        unsigned state = 12345u;
        char header[32];
        for (int s = 0; s < kSections; ++s) {
            snprintf(header, sizeof header, "[section%06d]\n", s);
            text += header;
            for (int k = 0; k < kKeysPerSection; ++k) {
                const size_t start = text.size();
                text += "key";
                text += static_cast<char>('0' + k);
                text += " = ";
                while (text.size() - start < perLine - 3) {
                    state = state * 1103515245u + 12345u;
                    text += static_cast<char>('a' + (state >> 16) % 26);
                }
                text += '\n';
            }
        }
        FILE* out = fopen(input_.c_str(), "w");
        if (out == nullptr || fwrite(text.data(), 1, text.size(), out) != text.size() ||
            fclose(out) != 0) {
            perror("writing the input file");
            exit(1);
        }
        size_ = text.size();
    }

    std::string dir_;
    std::string input_;
    std::string output_;
    size_t size_ = 0;
};

Workspace& Files() {
    static Workspace workspace;
    return workspace;
}

void BM_Load(benchmark::State& state) {
    const Workspace& files = Files();
    for (auto _ : state) {
        KOVAUtils::ConfParser conf;
        if (!conf.loadFromFile(files.input().c_str())) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(conf);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files.size()));
}

void BM_LoadAndLookUpEveryKey(benchmark::State& state) {
    const Workspace& files = Files();
    const std::string keys[kKeysPerSection] = {"key0", "key1", "key2", "key3",
                                               "key4", "key5", "key6", "key7"};
    char name[32];
    for (auto _ : state) {
        KOVAUtils::ConfParser conf;
        conf.loadFromFile(files.input().c_str());
        size_t found = 0;
        std::string value;
        for (int s = 0; s < kSections; ++s) {
            snprintf(name, sizeof name, "section%06d", s);
            const std::string section(name);
            for (const std::string& key : keys) {
                found += conf.getValue(section, key, value) ? 1 : 0;
            }
        }
        if (found != static_cast<size_t>(kSections) * kKeysPerSection) {
            state.SkipWithError("keys missing");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files.size()));
}

void BM_Save(benchmark::State& state) {
    const Workspace& files = Files();
    KOVAUtils::ConfParser conf;
    conf.loadFromFile(files.input().c_str());
    for (auto _ : state) {
        if (!conf.saveFile(files.output().c_str())) {
            state.SkipWithError("save failed");
            break;
        }
    }
    struct stat info;
    const int64_t written = stat(files.output().c_str(), &info) == 0 ? info.st_size : 0;
    state.SetBytesProcessed(state.iterations() * written);
}

// A hand-kept file: comments, blank lines, spacing around '='; about 1 MiB.
std::string CommentedText() {
    std::string text = "# generated for the update benchmark\n\n";
    char line[96];
    for (int s = 0; text.size() < 1024 * 1024; ++s) {
        snprintf(line, sizeof line, "# section %d: what it is for\n[section%05d]\n", s, s);
        text += line;
        for (int k = 0; k < 8; ++k) {
            snprintf(line, sizeof line, "; key %d of section %d\nkey%d = value %d of section %d\n",
                     k, s, k, k, s);
            text += line;
        }
        text += "\n";
    }
    return text;
}

// Each round changes one key and writes the store both ways, the update
// and the save timed apart; the counters give the mean of each and their
// ratio.
void BM_UpdateVsSave1MiB(benchmark::State& state) {
    const Workspace& files = Files();
    const std::string updated = files.output() + ".update";
    const std::string saved = files.output() + ".save";
    const std::string text = CommentedText();
    FILE* out = fopen(updated.c_str(), "w");
    if (out == nullptr || fwrite(text.data(), 1, text.size(), out) != text.size() ||
        fclose(out) != 0) {
        state.SkipWithError("writing the commented file");
        return;
    }
    KOVAUtils::ConfParser conf(updated.c_str());
    using Clock = std::chrono::steady_clock;
    Clock::duration updating{};
    Clock::duration saving{};
    int round = 0;
    for (auto _ : state) {
        conf.setValue("section00100", "key3", "round " + std::to_string(++round), false);
        const Clock::time_point start = Clock::now();
        const bool updatedOk = conf.updateFile(updated.c_str());
        const Clock::time_point middle = Clock::now();
        const bool savedOk = conf.saveFile(saved.c_str());
        saving += Clock::now() - middle;
        updating += middle - start;
        if (!updatedOk || !savedOk) {
            state.SkipWithError("update or save failed");
            break;
        }
    }
    const double rounds = static_cast<double>(state.iterations());
    const double updateMs = std::chrono::duration<double, std::milli>(updating).count() / rounds;
    const double saveMs = std::chrono::duration<double, std::milli>(saving).count() / rounds;
    state.counters["update_ms"] = updateMs;
    state.counters["save_ms"] = saveMs;
    state.counters["update_per_save"] = updateMs / saveMs;
    unlink(updated.c_str());
    unlink(saved.c_str());
}

BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LoadAndLookUpEveryKey)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_UpdateVsSave1MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
