// SPDX-License-Identifier: Apache-2.0
// Load and save throughput of ConfParser on a generated 64 MiB file of
// 200,000 sections of 8 keys; and updateFile after one changed key of a
// 1 MiB commented file against saveFile of the same store, side by side
// (target: update at most 1.3 x save). Then, each as a ratio of two timed
// parts: the typed readers against getInt per call (target: at most
// 1.2 x), mergeDirectory of 100 drop-ins of 100 keys against loading them
// one by one (at most 1.2 x), a layered load over three roots against
// loading the files it reads one by one, and the edit of a file of 500,000 keys out of
// order followed by 100,000 headers against a get of it (a few times).
#include <kovautils/conf.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Generates configuration files in a scratch directory and times KOVAUtils::ConfParser on them.
// The load, look-up and save benchmarks rely on the framework's own timer and report bytes per
// second. The others split a round into parts, add up steady_clock time for each part, and after
// the loop turn the sums into counters and ratios. Files() builds the shared workspace on first
// use, so it is called ahead of the timed loops. Benchmarks that need more files place them beside
// the output path and delete them at the end, because the workspace removes just its own two files
// and then the directory.
constexpr int kSections = 200000;
constexpr int kKeysPerSection = 8;
constexpr size_t kTargetBytes = 64u * 1024 * 1024;

// Scratch directory and the generated file, removed when the program ends.
class Workspace {
public:
    // Runs once, through Files(). It creates the directory, derives both paths from it and then
    // writes the input file. Any failure ends the program, since no benchmark that asks for the
    // workspace could go on without it.
    Workspace() {
        const char* base = getenv("TMPDIR");
        // An unset and an empty TMPDIR both fall back to /tmp. The six X characters must stay at
        // the end, because mkdtemp replaces them in place to form a unique name; that is also why
        // it is given the string's own writable buffer.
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
    // rmdir works only on an empty directory, so both files go first. The output file may not
    // exist if no save ran, and then its unlink fails without harm. A benchmark that leaves
    // another file here would keep the directory from being removed.
    ~Workspace() {
        unlink(input_.c_str());
        unlink(output_.c_str());
        rmdir(dir_.c_str());
    }

    const std::string& input() const { return input_; }
    const std::string& output() const { return output_; }
    // The number of bytes really generated, not kTargetBytes; the load benchmarks compute their
    // throughput from it.
    size_t size() const { return size_; }

private:
    // Values are padded so that the file comes out at about 64 MiB; the
    // generator is a fixed linear congruential sequence, the same each run.
    void generate() {
        // Integer division: 67,108,864 / 1,600,000 gives 41 bytes per line. The fill loop below
        // stops at 41 - 3 = 38 bytes and the newline makes 39, so a line is "key0 = " and 31
        // letters. With 16 bytes for each header the file comes to 65,600,000 bytes, slightly
        // under the target.
        const size_t perLine = kTargetBytes / (static_cast<size_t>(kSections) * kKeysPerSection);
        std::string text;
        // Room for 72 MiB, more than the text needs, so that it is built without being moved to a
        // larger buffer on the way.
        text.reserve(kTargetBytes + kTargetBytes / 8);
        unsigned state = 12345u;
        char header[32];
        for (int s = 0; s < kSections; ++s) {
            // Six digits keep all headers the same length and give names from section000000 to
            // section199999. BM_LoadAndLookUpEveryKey formats its names with the same pattern, so
            // the two must change together.
            snprintf(header, sizeof header, "[section%06d]\n", s);
            text += header;
            for (int k = 0; k < kKeysPerSection; ++k) {
                const size_t start = text.size();
                text += "key";
                text += static_cast<char>('0' + k);
                text += " = ";
                while (text.size() - start < perLine - 3) {
                    // Unsigned arithmetic wraps, which is the modulus of the sequence. The letter
                    // is taken from bit 16 upwards because the low bits of such a generator repeat
                    // after short periods.
                    state = state * 1103515245u + 12345u;
                    text += static_cast<char>('a' + (state >> 16) % 26);
                }
                text += '\n';
            }
        }
        FILE* out = fopen(input_.c_str(), "w");
        // The tests run from left to right, so nothing is written through a null stream. The
        // result of fclose counts too: buffered data may reach the file only then, and a full disk
        // can show up that late.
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

// A function-local static is built at the first call and destroyed at normal program exit. All
// benchmarks that use it share one generated file, and a run filtered down to
// BM_TypedReadersVsGetInt does not generate it at all.
Workspace& Files() {
    static Workspace workspace;
    return workspace;
}

void BM_Load(benchmark::State& state) {
    const Workspace& files = Files();
    for (auto _ : state) {
        // The store is created and destroyed inside the loop, so each iteration starts from an
        // empty one and its construction and destruction are part of the measured time.
        KOVAUtils::ConfParser conf;
        if (!conf.loadFromFile(files.input().c_str())) {
            // SkipWithError marks the benchmark as failed but does not leave a range-based loop,
            // so the break has to follow it.
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(conf);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files.size()));
}

// Loads the file and then asks for all 1,600,000 keys in file order. Formatting the section names
// is part of the measured time, while the eight key names are built once before the loop.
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
        // The generated names are all different, so the count must be exactly 200,000 x 8. The
        // result of the load is not looked at above; keys it did not deliver show up here.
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
    // Loaded once, outside the loop, so that only saveFile is timed.
    conf.loadFromFile(files.input().c_str());
    for (auto _ : state) {
        if (!conf.saveFile(files.output().c_str())) {
            state.SkipWithError("save failed");
            break;
        }
    }
    struct stat info;
    // The store does not change between iterations, so the size of the last file written stands
    // for all of them. It is read from the disk because the saved text need not be as long as the
    // input.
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
    // The framework may call this function several times with growing iteration counts, so the
    // file is written afresh at each call and every call starts from the same text.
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
        // The growing number makes the value differ from the one in the file, so updateFile has
        // one change to write in each round. The edit is made before the clock is read and
        // therefore counts towards neither part.
        conf.setValue("section00100", "key3", "round " + std::to_string(++round), false);
        const Clock::time_point start = Clock::now();
        // Each update works on the file left by the round before. The save goes to a path of its
        // own, so that it does not replace the commented text the next update needs.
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
    // The sums cover all rounds, so dividing by the number of iterations gives the mean of one.
    const double rounds = static_cast<double>(state.iterations());
    const double updateMs = std::chrono::duration<double, std::milli>(updating).count() / rounds;
    const double saveMs = std::chrono::duration<double, std::milli>(saving).count() / rounds;
    state.counters["update_ms"] = updateMs;
    state.counters["save_ms"] = saveMs;
    state.counters["update_per_save"] = updateMs / saveMs;
    unlink(updated.c_str());
    unlink(saved.c_str());
}

using Clock = std::chrono::steady_clock;

// Converts to a floating-point count, so parts of a millisecond are kept.
double Milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// One call of `run`, timed.
Clock::duration Timed(const std::function<void()>& run) {
    const Clock::time_point start = Clock::now();
    run();
    return Clock::now() - start;
}

// True only if the file was opened, written in full and closed without error. The stream is closed
// even after a short write, because fclose stands before `ok` in the last expression.
bool WriteText(const std::string& path, const std::string& text) {
    FILE* out = fopen(path.c_str(), "w");
    const bool ok = out != nullptr && fwrite(text.data(), 1, text.size(), out) == text.size();
    return out != nullptr && fclose(out) == 0 && ok;
}

// Each typed reader and getInt read every key of a store of 1,000 sections
// of 8 keys; the counters give nanoseconds per call and each reader's ratio
// to getInt.
void BM_TypedReadersVsGetInt(benchmark::State& state) {
    constexpr int kStoreSections = 1000;
    const char* const values[] = {"12345", "yes", "2.5", "64K", "1h 30min"};
    KOVAUtils::ConfParser conf;
    std::vector<std::string> sections;
    const std::string keys[] = {"key0", "key1", "key2", "key3", "key4", "key5", "key6", "key7"};
    for (int s = 0; s < kStoreSections; ++s) {
        sections.push_back("section" + std::to_string(s));
        for (int k = 0; k < 8; ++k) {
            // Five values over eight keys: key0 and key5 get "12345", key1 and key6 "yes", key3
            // "64K". All readers go over the same mixture, so each also meets text written for
            // another kind; their results are summed, not checked.
            conf.setValue(sections.back(), keys[k], values[k % 5], true);
        }
    }
    const double calls = static_cast<double>(kStoreSections) * 8;
    // The order is shared with names[] below, which is indexed by these values; kKinds must stay
    // last, as it is the number of entries.
    enum { kGetInt, kInteger, kBool, kDouble, kSize, kDuration, kKinds };
    Clock::duration spent[kKinds] = {};
    int64_t sink = 0;
    for (auto _ : state) {
        for (int kind = 0; kind < kKinds; ++kind) {
            spent[kind] += Timed([&] {
                for (const std::string& section : sections) {
                    for (const std::string& key : keys) {
                        long long integer = 0;
                        bool flag = false;
                        double real = 0;
                        unsigned long long count = 0;
                        // All kinds go through the same loops and the same switch, so this
                        // overhead is equal for getInt and the readers and is contained in both
                        // sides of the ratio.
                        switch (kind) {
                        case kGetInt:
                            sink += conf.getInt(section, key, 0);
                            break;
                        case kInteger:
                            sink += static_cast<int>(conf.readInteger(section, key, integer));
                            break;
                        case kBool:
                            sink += static_cast<int>(conf.readBool(section, key, flag));
                            break;
                        case kDouble:
                            sink += static_cast<int>(conf.readDouble(section, key, real));
                            break;
                        case kSize:
                            sink += static_cast<int>(conf.readSize(section, key, count));
                            break;
                        default:
                            sink += static_cast<int>(conf.readDuration(section, key, count));
                            break;
                        }
                        // Feeding the outputs into the sink, which is handed to DoNotOptimize
                        // after the loop, keeps the compiler from dropping the reads as unused.
                        sink += integer + static_cast<int64_t>(count) + (flag ? 1 : 0) +
                                static_cast<int64_t>(real);
                    }
                }
            });
        }
    }
    benchmark::DoNotOptimize(sink);
    const double rounds = static_cast<double>(state.iterations());
    const char* const names[] = {"getInt",     "readInteger", "readBool",
                                 "readDouble", "readSize",    "readDuration"};
    // Milliseconds times 1e6 are nanoseconds, divided by rounds and by the 8,000 calls of a round.
    // For example, 8 ms over 10 rounds is 100 ns per call.
    const double getInt = Milliseconds(spent[kGetInt]) * 1e6 / rounds / calls;
    for (int kind = 0; kind < kKinds; ++kind) {
        const double ns = Milliseconds(spent[kind]) * 1e6 / rounds / calls;
        state.counters[std::string(names[kind]) + "_ns"] = ns;
        if (kind != kGetInt) {
            state.counters[std::string(names[kind]) + "_per_getInt"] = ns / getInt;
        }
    }
}

// 100 drop-ins of 100 keys, spread over 10 sections that they share;
// mergeDirectory against loadFromFile of each file into its own store.
void BM_MergeDirectoryVsLoads(benchmark::State& state) {
    const Workspace& files = Files();
    const std::string dir = files.output() + ".d";
    mkdir(dir.c_str(), 0755);
    std::vector<std::string> paths;
    for (int f = 0; f < 100; ++f) {
        char name[32];
        // Padding to three digits makes the order of the names the same as the order of the
        // numbers. The leading slash joins the name to the directory.
        snprintf(name, sizeof name, "/%03d-part.conf", f);
        std::string text =
            "# drop-in " + std::to_string(f) + "\n[service" + std::to_string(f % 10) + "]\n";
        for (int k = 0; k < 100; ++k) {
            // Files that share a section also share keys, so merging has values to replace. File 0
            // writes key0 to key99 of service0; file 10 starts at 370 and wraps at 400, writing
            // key370 to key399 and key0 to key69 of the same section. Within one file the 100 keys
            // are all different.
            text += "key" + std::to_string((f * 37 + k) % 400) + " = value " + std::to_string(f) +
                    "/" + std::to_string(k) + "\n";
        }
        paths.push_back(dir + name);
        if (!WriteText(paths.back(), text)) {
            state.SkipWithError("writing a drop-in");
            return;
        }
    }
    Clock::duration merging{};
    Clock::duration loading{};
    for (auto _ : state) {
        KOVAUtils::ConfDiagnostic error;
        bool ok = true;
        merging += Timed([&] {
            KOVAUtils::ConfParser conf;
            ok = conf.mergeDirectory(dir.c_str(), error);
        });
        loading += Timed([&] {
            for (const std::string& path : paths) {
                KOVAUtils::ConfParser conf;
                // The load stands before `&& ok`, so it runs even after a failure and the earlier
                // failure is still remembered.
                ok = conf.loadFromFile(path.c_str()) && ok;
            }
        });
        if (!ok) {
            state.SkipWithError("merge or load failed");
            break;
        }
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["merge_ms"] = Milliseconds(merging) / rounds;
    state.counters["loads_ms"] = Milliseconds(loading) / rounds;
    state.counters["merge_per_loads"] = Milliseconds(merging) / Milliseconds(loading);
    for (const std::string& path : paths) {
        // The drop-ins must be gone before rmdir can remove their directory, and that before the
        // workspace can remove its own.
        unlink(path.c_str());
    }
    rmdir(dir.c_str());
}

// A layered configuration over three roots: a vendor's main file of 1,000
// keys and 60 drop-ins under lib/, 20 more under run/, and under etc/ 20
// drop-ins that override vendor ones by name and 5 that mask others (empty
// files), each drop-in of 100 keys over 10 shared sections. loadLayered
// against loadFromFile of each file it reads, into a store of its own.
void BM_LayeredLoadVsLoads(benchmark::State& state) {
    const Workspace& files = Files();
    const std::string base = files.output() + ".layers";
    // Highest priority first: a file under etc/ wins over one of the same name under run/ or lib/.
    const std::vector<std::string> roots = {base + "/etc", base + "/run", base + "/lib"};
    mkdir(base.c_str(), 0755);
    std::vector<std::string> made;
    std::vector<std::string> read;
    std::vector<std::string> directories;
    bool ok = true;
    // Records each file in `made` for the removal at the end, whether or not it was written.
    // `read` is kept apart because it holds only the files a layered load should open: 76 of the
    // 106 made here.
    const auto write = [&](const std::string& path, const std::string& text) {
        ok = WriteText(path, text) && ok;
        made.push_back(path);
    };
    for (const std::string& root : roots) {
        mkdir(root.c_str(), 0755);
        mkdir((root + "/app.conf.d").c_str(), 0755);
        // Inserting at the front puts each app.conf.d ahead of its root, so the removal at the end
        // meets a directory only after the one inside it.
        directories.insert(directories.begin(), root);
        directories.insert(directories.begin(), root + "/app.conf.d");
    }
    std::string main = "[main]\n";
    for (int k = 0; k < 1000; ++k) {
        main += "key" + std::to_string(k) + " = default " + std::to_string(k) + "\n";
    }
    write(roots[2] + "/app.conf", main);
    read.push_back(roots[2] + "/app.conf");
    const auto dropIn = [](int f) {
        std::string text = "[service" + std::to_string(f % 10) + "]\n";
        for (int k = 0; k < 100; ++k) {
            text += "key" + std::to_string((f * 37 + k) % 400) + " = value " + std::to_string(f) +
                    "/" + std::to_string(k) + "\n";
        }
        return text;
    };
    for (int f = 0; f < 80; ++f) {
        char name[32];
        snprintf(name, sizeof name, "/app.conf.d/%03d.conf", f);
        // 0-59 from the vendor, 60-79 in /run; of the vendor's, 0-19 are
        // overridden and 20-24 masked in /etc.
        const std::string& root = f < 60 ? roots[2] : roots[1];
        write(root + name, dropIn(f));
        if (f < 20) {
            // Adding 1000 keeps the section, as 1005 % 10 is still 5, but moves the keys by 200
            // and changes the values. The override for file 5 starts at key385 where the vendor's
            // starts at key185.
            write(roots[0] + name, dropIn(f + 1000));
            read.push_back(roots[0] + name);
        } else if (f < 25) {
            write(roots[0] + name, "");
        } else {
            read.push_back(root + name);
        }
    }
    // Drop-ins are ordered by file name whatever root they come from, and the main file stays in
    // front. No name occurs twice in `read`, so the order is definite.
    std::sort(read.begin() + 1, read.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.rfind('/')) < b.substr(b.rfind('/'));
    });
    std::vector<std::string> listed;
    KOVAUtils::ConfDiagnostic error;
    // The ratio means something only if both sides read the same files, so the library's own list
    // must match in content and in order. On a mismatch the function carries on to the removal
    // instead of returning.
    if (!ok || !KOVAUtils::ListLayeredFiles("app.conf", roots, listed, error) || listed != read) {
        state.SkipWithError("the layered files are not the ones expected");
        ok = false;
    }
    Clock::duration layering{};
    Clock::duration loading{};
    for (auto _ : state) {
        // Ends the loop after a failure in the round before, which is reported below without a
        // break.
        if (!ok) {
            break;
        }
        layering += Timed([&] {
            KOVAUtils::ConfParser conf;
            ok = conf.loadLayered("app.conf", roots, error);
        });
        loading += Timed([&] {
            for (const std::string& path : read) {
                KOVAUtils::ConfParser conf;
                ok = conf.loadFromFile(path.c_str()) && ok;
            }
        });
        if (!ok) {
            state.SkipWithError("layered load or load failed");
        }
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["layered_ms"] = Milliseconds(layering) / rounds;
    state.counters["loads_ms"] = Milliseconds(loading) / rounds;
    state.counters["layered_per_loads"] = Milliseconds(layering) / Milliseconds(loading);
    for (const std::string& path : made) {
        unlink(path.c_str());
    }
    for (const std::string& directory : directories) {
        rmdir(directory.c_str());
    }
    rmdir(base.c_str());
}

// The edit planner's worst shape: one section of 500,000 keys in an order
// the store does not keep, then 100,000 headers. An edit (load, one
// changed value, updateFile) against a get (load, one getValue).
void BM_OutOfOrderEditVsGet(benchmark::State& state) {
    const Workspace& files = Files();
    const std::string path = files.output() + ".unordered";
    // The key that is read and edited, key250000, stands in the middle of the section: 250,000 x 7
    // leaves 250,000 when divided by 500,000. The order begins key0, key7, key14 and comes round
    // to key3 at the 71,430th line.
    std::string text = "[big]\n";
    for (int k = 0; k < 500000; ++k) {
        // A fixed permutation of 0 .. 499,999 (7 is prime to 500,000).
        text += "key" + std::to_string((static_cast<long long>(k) * 7) % 500000) + "=v\n";
    }
    for (int s = 0; s < 100000; ++s) {
        text += "[later" + std::to_string(s) + "]\n";
    }
    if (!WriteText(path, text)) {
        state.SkipWithError("writing the file");
        return;
    }
    Clock::duration editing{};
    Clock::duration getting{};
    int round = 0;
    for (auto _ : state) {
        bool ok = true;
        // Both parts load the same file into a fresh store, so the ratio shows what setting the
        // value and updating the file add to a load. From the second round on, the get reads the
        // file as the last edit left it.
        getting += Timed([&] {
            KOVAUtils::ConfParser conf;
            std::string value;
            ok = conf.loadFromFile(path.c_str()) && conf.getValue("big", "key250000", value);
        });
        editing += Timed([&] {
            KOVAUtils::ConfParser conf;
            ok = conf.loadFromFile(path.c_str()) && ok;
            // A new number each round, so the edit does change the file.
            conf.setValue("big", "key250000", "round" + std::to_string(++round), false);
            ok = conf.updateFile(path.c_str()) && ok;
        });
        if (!ok) {
            state.SkipWithError("edit or get failed");
            break;
        }
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["edit_ms"] = Milliseconds(editing) / rounds;
    state.counters["get_ms"] = Milliseconds(getting) / rounds;
    state.counters["edit_per_get"] = Milliseconds(editing) / Milliseconds(getting);
    unlink(path.c_str());
}

// MinTime asks for at least two seconds of measuring per benchmark, so that slow iterations are
// still repeated. The framework picks the number of iterations.
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LoadAndLookUpEveryKey)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_UpdateVsSave1MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TypedReadersVsGetInt)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MergeDirectoryVsLoads)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LayeredLoadVsLoads)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OutOfOrderEditVsGet)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// Expands to the definition of main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
