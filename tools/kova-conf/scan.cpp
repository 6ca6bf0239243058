// SPDX-License-Identifier: Apache-2.0
// The one scanner of kova-conf's arguments: it knows options only by the
// table it is given, and neither takes nor checks their values.
#include <string>
#include <vector>

#include "command_line.h"

namespace kovaconf {
namespace {

// The option that a long name, or a unique beginning of one, names; sets
// `error` when none or several do.
const OptionInfo* FindLong(const OptionTable& table, const std::string& name, std::string& error) {
    std::vector<const OptionInfo*> matches;
    for (const OptionInfo* option : table) {
        const std::string longName = option->longName;
        if (longName == name) return option;
        if (!name.empty() && longName.compare(0, name.size(), name) == 0) matches.push_back(option);
    }
    if (matches.size() == 1) return matches.front();
    if (matches.empty()) {
        error = "unknown option '--" + name + "'";
    } else {
        error = "option '--" + name + "' is ambiguous:";
        for (const OptionInfo* option : matches) error += std::string(" --") + option->longName;
    }
    return nullptr;
}

const OptionInfo* FindShort(const OptionTable& table, char letter) {
    for (const OptionInfo* option : table) {
        if (letter != '\0' && option->letter == letter) return option;
    }
    return nullptr;
}

// Whether `arg` ("-xyz") is a cluster of the table's short options: each
// letter one of them, up to one that takes the rest as its value.
bool IsShortCluster(const OptionTable& table, const std::string& arg) {
    for (size_t i = 1; i < arg.size(); ++i) {
        const OptionInfo* option = FindShort(table, arg[i]);
        if (option == nullptr) return false;
        if (option->argumentName != nullptr) return true;
    }
    return true;
}

// The scan of one argument list, one argument at a time.
class Scanner {
public:
    Scanner(const OptionTable& table, const std::vector<std::string>& args)
        : table_(table), args_(args) {}

    void run(size_t operandLimit) {
        bool optionsEnded = false;
        for (; at_ < args_.size() && result.error.empty(); ++at_) {
            const std::string& arg = args_[at_];
            const bool isOption = !optionsEnded && arg.size() >= 2 && arg[0] == '-' &&
                                  (arg[1] == '-' || IsShortCluster(table_, arg));
            if (!optionsEnded && arg == "--") {
                optionsEnded = true;
            } else if (isOption) {
                option(arg);
            } else {
                if (!optionsEnded && arg.size() >= 2 && arg[0] == '-' &&
                    result.firstDashOperand.empty()) {
                    result.firstDashOperand = arg;
                }
                result.operands.push_back(arg);
                result.operandIndexes.push_back(at_);
                if (result.operands.size() >= operandLimit) return;
            }
        }
    }

    ScannedArguments result;

private:
    // Reads the option `arg` (a long one, or a cluster of short ones).
    void option(const std::string& arg) {
        if (arg[1] == '-') {
            longOption(arg);
        } else {
            shortCluster(arg);
        }
    }

    bool nextValue(const OptionInfo& option, std::string& value) {
        if (at_ + 1 >= args_.size()) {
            result.error = std::string("option '--") + option.longName + "' needs an argument";
            return false;
        }
        value = args_[++at_];
        return true;
    }

    void longOption(const std::string& arg) {
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(2, equals == std::string::npos ? equals : equals - 2);
        const OptionInfo* option = FindLong(table_, name, result.error);
        if (option == nullptr) return;
        std::string value;
        if (equals != std::string::npos) {
            if (option->argumentName == nullptr) {
                result.error = std::string("option '--") + option->longName + "' takes no argument";
                return;
            }
            value = arg.substr(equals + 1);
        } else if (option->argumentName != nullptr && !nextValue(*option, value)) {
            return;
        }
        result.options.push_back({option, value});
    }

    void shortCluster(const std::string& arg) {
        for (size_t i = 1; i < arg.size(); ++i) {
            const OptionInfo* option = FindShort(table_, arg[i]);
            if (option->argumentName == nullptr) {
                result.options.push_back({option, ""});
                continue;
            }
            std::string value = arg.substr(i + 1);
            if (value.empty() && !nextValue(*option, value)) return;
            result.options.push_back({option, value});
            return;
        }
    }

    const OptionTable& table_;
    const std::vector<std::string>& args_;
    size_t at_ = 0;
};

}  // namespace

ScannedArguments ScanArguments(const OptionTable& table, const std::vector<std::string>& args,
                               size_t operandLimit) {
    Scanner scanner(table, args);
    scanner.run(operandLimit);
    return scanner.result;
}

}  // namespace kovaconf
