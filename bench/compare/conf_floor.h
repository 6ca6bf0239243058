// SPDX-License-Identifier: Apache-2.0
// The floor: the most direct C++ that reads the file, trims, classifies the
// lines and fills the store's own data model, and that writes the lines
// back with one fsync. Reads go through a 256 KiB buffer and a carry for the
// line that crosses its end, so memory stays the maps plus one buffer.
#ifndef KOVA_BENCH_CONF_FLOOR_H
#define KOVA_BENCH_CONF_FLOOR_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

class FloorColumn {
public:
    static constexpr bool kCanSave = true;
    typedef std::map<std::string, std::string> Keys;
    std::map<std::string, Keys> store;

    bool load(const char* path) {
        FILE* file = std::fopen(path, "rb");
        if (!file) return false;
        std::vector<char> buffer(256 * 1024);
        std::string carry;
        current_ = nullptr;
        bool ok = true;
        size_t got;
        while (ok && (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
            const char* pos = buffer.data();
            const char* end = pos + got;
            while (ok && pos < end) {
                const char* eol = static_cast<const char*>(std::memchr(pos, '\n', end - pos));
                if (!eol) {
                    carry.append(pos, end);
                    break;
                }
                if (carry.empty()) {
                    ok = takeLine(pos, eol);
                } else {
                    carry.append(pos, eol);
                    ok = takeLine(carry.data(), carry.data() + carry.size());
                    carry.clear();
                }
                pos = eol + 1;
            }
        }
        if (ok && !carry.empty()) ok = takeLine(carry.data(), carry.data() + carry.size());
        ok = ok && !std::ferror(file);
        std::fclose(file);
        return ok;
    }

    bool valueSize(const std::string& section, const std::string& key, size_t& size) {
        auto s = store.find(section);
        if (s == store.end()) return false;
        auto k = s->second.find(key);
        if (k == s->second.end()) return false;
        // Copied out, as a caller that uses the value does: a lookup that
        // never reads the value would skip one cache miss per key.
        value_ = k->second;
        size = value_.size();
        return true;
    }

    size_t sectionCount(size_t) { return store.size(); }

    bool save(const char* path) {
        std::string temporary = std::string(path) + ".tmp";
        FILE* file = std::fopen(temporary.c_str(), "wb");
        if (!file) return false;
        std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
        for (const auto& section : store) {
            std::fputc('[', file);
            std::fwrite(section.first.data(), 1, section.first.size(), file);
            std::fwrite("]\n", 1, 2, file);
            for (const auto& entry : section.second) {
                std::fwrite(entry.first.data(), 1, entry.first.size(), file);
                std::fputc('=', file);
                std::fwrite(entry.second.data(), 1, entry.second.size(), file);
                std::fputc('\n', file);
            }
        }
        bool ok = std::fflush(file) == 0 && !std::ferror(file) && fsync(fileno(file)) == 0;
        ok = std::fclose(file) == 0 && ok;
        ok = ok && std::rename(temporary.c_str(), path) == 0;
        if (!ok) std::remove(temporary.c_str());
        return ok;
    }

protected:
    Keys* current_ = nullptr;
    std::string value_;

    static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    static void trim(const char*& begin, const char*& end) {
        while (begin < end && isBlank(*begin)) ++begin;
        while (end > begin && isBlank(end[-1])) --end;
    }

    bool takeLine(const char* begin, const char* end) {
        trim(begin, end);
        if (begin == end || *begin == '#' || *begin == ';') return true;
        if (end - begin >= 3 && *begin == '[' && end[-1] == ']') {
            auto added = store.emplace(std::string(begin + 1, end - 1), Keys());
            current_ = &added.first->second;
            return added.second;
        }
        const char* equals = static_cast<const char*>(std::memchr(begin, '=', end - begin));
        if (!equals) return true;
        const char* keyEnd = equals;
        const char* valueBegin = equals + 1;
        const char* valueEnd = end;
        trim(begin, keyEnd);
        if (begin == keyEnd) return true;
        if (!current_) return false;
        trim(valueBegin, valueEnd);
        (*current_)[std::string(begin, keyEnd)].assign(valueBegin, valueEnd);
        return true;
    }
};

// The durable floor: what a careful caller writes by hand so that a save
// that returned true survives a power cut. The text is made in memory and
// written with write(2) into a temporary file, which is fsynced and renamed
// over the target; then the directory is fsynced, so the rename is on disk.
class DurableFloorColumn : public FloorColumn {
public:
    bool save(const char* path) {
        std::string text;
        for (const auto& section : store) {
            text += '[';
            text += section.first;
            text += "]\n";
            for (const auto& entry : section.second) {
                text += entry.first;
                text += '=';
                text += entry.second;
                text += '\n';
            }
        }
        const std::string target = path;
        const std::string temporary = target + ".tmp";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        bool ok = true;
        for (size_t done = 0; ok && done < text.size();) {
            const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
            ok = put > 0;
            done += ok ? static_cast<size_t>(put) : 0;
        }
        ok = fsync(fd) == 0 && ok;
        ok = ::close(fd) == 0 && ok;
        ok = ok && std::rename(temporary.c_str(), path) == 0;
        if (!ok) {
            std::remove(temporary.c_str());
            return false;
        }
        const size_t slash = target.rfind('/');
        const std::string directory =
            slash == std::string::npos ? "." : target.substr(0, slash + 1);
        const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = dir >= 0 && fsync(dir) == 0;
        if (dir >= 0) ::close(dir);
        return ok;
    }
};

#endif
