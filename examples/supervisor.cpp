// SPDX-License-Identifier: Apache-2.0
// A supervisor: many workers, each a ProcessRunner, served from one epoll
// loop on one thread. Every line a worker writes is printed with its name
// as it comes; once all have ended, each one's exit status is listed.
//
//   supervisor [ROOT...]
//
// The workers are the sections of the layered configuration
// "supervisor/workers.conf" over the ROOTs (highest first; none: the
// library's default roots): the file as shipped in a low root, drop-ins
// of the administrator's in higher ones. A value that is not what it must
// be is reported at the file and line that set it, and nothing is started.
#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <kovautils/conf.h>
#include <kovautils/process.h>

namespace {

// What to run: a name, a shell command, and how long it may take (0: no
// limit) before SIGTERM, then SIGKILL after the grace.
struct WorkerSettings {
    std::string name;
    std::string command;
    unsigned int timeoutMs;
    unsigned int graceMs;
};

// Reads one duration in milliseconds into `ms` (left as it is when the
// key is missing); false, after naming where it was set, when the value
// is no duration or does not fit.
bool ReadMilliseconds(KOVAUtils::ConfParser& conf, const std::string& name, const char* key,
                      unsigned int& ms) {
    unsigned long long us = 0;
    const KOVAUtils::ValueStatus status = conf.readDuration(name, key, us);
    if (status == KOVAUtils::ValueStatus::kMissing) {
        return true;
    }
    if (status == KOVAUtils::ValueStatus::kFound && us / 1000 <= UINT_MAX) {
        ms = static_cast<unsigned int>(us / 1000);
        return true;
    }
    KOVAUtils::ConfOrigin where;
    conf.getOrigin(name, key, where);
    std::fprintf(stderr, "%s:%lu: [%s] %s: not a duration in range\n", where.file.c_str(),
                 where.line, name.c_str(), key);
    return false;
}

// The workers of the configuration over `roots`; false, after saying why,
// when it does not load or a value is wrong.
bool Workers(const std::vector<std::string>& roots, std::vector<WorkerSettings>& workers) {
    KOVAUtils::ConfParser conf;
    KOVAUtils::ConfDiagnostic error;
    std::vector<KOVAUtils::ConfDiagnostic> warnings;
    conf.setTrackOrigins(true);
    const std::string name = "supervisor/workers.conf";
    const bool loaded = roots.empty() ? conf.loadLayered(name, error, &warnings)
                                      : conf.loadLayered(name, roots, error, &warnings);
    for (const KOVAUtils::ConfDiagnostic& warning : warnings) {
        std::fprintf(stderr, "warning: %s (line %lu)\n", warning.message.c_str(), warning.line);
    }
    if (!loaded) {
        std::fprintf(stderr, "%s (line %lu)\n", error.message.c_str(), error.line);
        return false;
    }
    bool good = true;
    for (const std::string& section : conf.enumSections()) {
        WorkerSettings settings = {section, conf.getString(section, "command", "true"), 0, 0};
        good = ReadMilliseconds(conf, section, "timeout", settings.timeoutMs) && good;
        good = ReadMilliseconds(conf, section, "grace", settings.graceMs) && good;
        workers.push_back(settings);
    }
    return good;
}

struct Worker {
    WorkerSettings settings;
    KOVAUtils::ProcessRunner runner;
    size_t lines = 0;
};

// Watches worker `index`'s run in the loop's set.
bool Watch(int loop, const Worker& worker, size_t index) {
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.u64 = index;
    return epoll_ctl(loop, EPOLL_CTL_ADD, worker.runner.eventDescriptor(), &event) == 0;
}

// Serves worker `index` once its descriptor woke the loop; true once its
// run has ended. The serve that ends a run closes the descriptor, so it
// leaves the set before every serve and comes back while the run goes on:
// a copy of it that a forked process held would otherwise keep it in the
// set, and the number may be reused at once.
bool Serve(int loop, Worker& worker, size_t index) {
    epoll_ctl(loop, EPOLL_CTL_DEL, worker.runner.eventDescriptor(), nullptr);
    if (worker.runner.serve(0)) {
        return true;
    }
    // A run that cannot be watched again is served to its end here.
    return !Watch(loop, worker, index) && worker.runner.serve(-1);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<WorkerSettings> configured;
    if (!Workers(std::vector<std::string>(argv + 1, argv + argc), configured)) {
        return 1;
    }
    std::vector<Worker> workers;
    for (const WorkerSettings& settings : configured) {
        workers.push_back(
            {settings, KOVAUtils::ProcessRunner("/bin/sh", "sh", "-c", settings.command.c_str()),
             0});
    }
    const int loop = epoll_create1(EPOLL_CLOEXEC);
    if (loop < 0) {
        std::perror("epoll_create1");
        return 1;
    }
    // The list is complete: the handlers below may keep their worker's
    // address.
    size_t running = 0;
    for (size_t i = 0; i < workers.size(); ++i) {
        Worker& worker = workers[i];
        KOVAUtils::ProcessRunner& runner = worker.runner;
        // Its own process group: SIGTERM and SIGKILL reach what it started.
        runner.setNewProcessGroup(true);
        runner.setTimeout(worker.settings.timeoutMs, worker.settings.graceMs);
        runner.setLineHandler([&worker](int stream, const char* line, size_t size) {
            ++worker.lines;
            std::printf("[%s%s] %.*s\n", worker.settings.name.c_str(), stream == 2 ? " stderr" : "",
                        static_cast<int>(size), line);
        });
        if (runner.start(true, true) != 0 || !Watch(loop, worker, i)) {
            std::fprintf(stderr, "%s: cannot start: %s\n", worker.settings.name.c_str(),
                         std::strerror(runner.execError() != 0 ? runner.execError() : errno));
            continue;
        }
        ++running;
    }
    while (running > 0) {
        struct epoll_event ready[16];
        const int count = epoll_wait(loop, ready, 16, -1);
        if (count < 0 && errno != EINTR) {
            std::perror("epoll_wait");
            return 1;
        }
        for (int k = 0; k < count; ++k) {
            const size_t index = ready[k].data.u64;
            if (Serve(loop, workers[index], index)) {
                --running;
            }
        }
    }
    close(loop);
    std::printf("all ended\n");
    for (const Worker& worker : workers) {
        std::printf("%s: exit status %d%s, lines %zu\n", worker.settings.name.c_str(),
                    worker.runner.exitStatus(),
                    worker.runner.timedOut() ? " after its timeout" : "", worker.lines);
    }
    return 0;
}
