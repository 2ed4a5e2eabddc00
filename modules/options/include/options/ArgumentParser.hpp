#pragma once

#include <getopt.h>

#include <algorithm>
#include <any>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

// Parsed options, keyed by long name: the option's default or the value that
// the command line gave.
using ParsedArgs = std::map<std::string, std::any>;

// Whether an option's value, as the command line gives it, is acceptable.
using ValueCheck = std::function<bool(const std::string& text)>;

// One declared option.
struct Option {
  std::type_index type;  // of the default; decides how a given value is converted
  char short_name;       // 0: the option has a long name only
  std::string long_name;
  std::string action;  // "store" takes a value, "append" one each time given; else a flag
  std::any defaultValue;
  bool required;           // recorded, never enforced
  std::string help;        // its meaning and default, for the usage text
  std::string value_name;  // what the usage text calls its value
  ValueCheck accepts;      // none: every value is taken
  std::string expected;    // what accepts wants, for the message
  bool listed;             // whether the usage text shows it
};

// A command-line parser over getopt_long. Every failure writes one line to
// standard error and ends the process with status 1. When the program has
// declared the flag "help" and the command line gives it, the parser prints
// the usage text and ends the process with status 0.
class ArgumentParser {
 public:
  // Where the usage text's help starts, and the width it is wrapped to.
  static constexpr std::size_t kHelpIndent = 26;
  static constexpr std::size_t kHelpWidth = 100;

  // T is int or std::string for an option that takes a value, bool for a
  // flag, std::vector<std::string> for one that "append"s each value given.
  template <typename T>
  void add_argument(char sopt, const std::string& lopt, T defaultValue, const std::string& action,
                    bool required, const std::string& help,
                    const std::string& value_name = "VALUE") {
    static_assert(std::is_same_v<T, int> || std::is_same_v<T, std::string> ||
                      std::is_same_v<T, bool> || std::is_same_v<T, std::vector<std::string>>,
                  "options hold an int, a std::string, a bool or a std::vector<std::string>");
    if (sopt != 0) {
      _optionMapping.emplace(sopt, static_cast<unsigned int>(_options.size()));
    }
    _options.push_back(Option{typeid(T), sopt, lopt, action, std::any(std::move(defaultValue)),
                              required, help, value_name, nullptr, "", true});
  }

  // Makes the value of the option lopt, declared before, pass accepts:
  // another value ends the process with a line that names the option and
  // says what is expected.
  void add_check(const std::string& lopt, ValueCheck accepts, const std::string& expected) {
    for (Option& opt : _options) {
      if (opt.long_name == lopt) {
        opt.accepts = std::move(accepts);
        opt.expected = expected;
      }
    }
  }

  // Leaves the option lopt, declared before, out of the usage text: it is
  // for tests, not for users.
  void unlist(const std::string& lopt) {
    for (Option& opt : _options) {
      if (opt.long_name == lopt) {
        opt.listed = false;
      }
    }
  }

  // The usage text: per listed option its names, its value and its help,
  // wrapped.
  std::string help_text(const std::string& program) const {
    std::string text = "usage: " + program + " [OPTION]...\n";
    for (const Option& opt : _options) {
      if (!opt.listed) {
        continue;
      }
      std::string line =
          opt.short_name != 0 ? std::string("  -") + opt.short_name + ", " : "      ";
      line += "--" + opt.long_name + (_takesValue(opt) ? " " + opt.value_name : "");
      line.resize(std::max(line.size() + 1, kHelpIndent), ' ');
      std::istringstream words(opt.help);
      std::string word;
      bool first = true;
      while (words >> word) {
        if (!first && line.size() + 1 + word.size() > kHelpWidth) {
          text += line + "\n";
          line = std::string(kHelpIndent, ' ');
        } else if (!first) {
          line += ' ';
        }
        line += word;
        first = false;
      }
      text += line + "\n";
    }
    return text;
  }

  // Scans argv once per process: getopt_long's state is not reset.
  ParsedArgs parse_args(int argc, char** argv) {
    const std::string shortOptions = _shortOptions();
    const std::vector<struct option> longOptions = _longOptions();
    ParsedArgs result;
    for (const Option& opt : _options) {
      result.emplace(opt.long_name, opt.defaultValue);
    }
    while (true) {
      int longIndex = -1;
      const int returned =
          getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), &longIndex);
      if (returned == -1) {
        _helpIfAsked(result, argc > 0 ? argv[0] : "program");
        return result;
      }
      // A long form names its own option, even when an earlier option took
      // the same short name.
      const Option* opt = longIndex >= 0 ? &_options[static_cast<std::size_t>(longIndex)]
                                         : _optionFor(static_cast<char>(returned));
      if (opt == nullptr) {
        usage(std::string("unrecognized option ") + static_cast<char>(returned));
      }
      std::any value = _valueOf(*opt);
      if (opt->action == "append") {
        auto& values = std::any_cast<std::vector<std::string>&>(result[opt->long_name]);
        values.push_back(std::any_cast<std::string>(value));
      } else {
        result[opt->long_name] = std::move(value);
      }
    }
  }

  [[noreturn]] static void usage(const std::string& message) {
    std::cerr << message << std::endl;
    std::exit(1);
  }

  // Rejects text given for the option lopt: says why, naming the option.
  [[noreturn]] static void reject(const std::string& lopt, const std::string& text,
                                  const std::string& why) {
    usage("invalid value '" + text + "' for option --" + lopt + ": " + why);
  }

 private:
  static bool _takesValue(const Option& opt) {
    return opt.action == "store" || opt.action == "append";
  }

  std::string _shortOptions() const {
    std::string result;
    for (const Option& opt : _options) {
      if (opt.short_name == 0) {
        continue;
      }
      result += opt.short_name;
      if (_takesValue(opt)) {
        result += ':';
      }
    }
    return result;
  }

  // Refers to the options' own names, valid while _options is unchanged.
  std::vector<struct option> _longOptions() const {
    std::vector<struct option> table;
    table.reserve(_options.size() + 1);
    for (const Option& opt : _options) {
      table.push_back({opt.long_name.c_str(), _takesValue(opt) ? required_argument : no_argument,
                       nullptr, opt.short_name});
    }
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
  }

  const Option* _optionFor(char shortName) const {
    const auto found = _optionMapping.find(shortName);
    return found == _optionMapping.end() ? nullptr : &_options[found->second];
  }

  // The value that the scanner supplied for opt (optarg), converted by its type.
  static std::any _valueOf(const Option& opt) {
    if (!_takesValue(opt)) {
      return true;
    }
    if (optarg == nullptr) {
      usage("missing value for option " + opt.long_name);
    }
    if (opt.accepts && !opt.accepts(optarg)) {
      reject(opt.long_name, optarg, "expected " + opt.expected);
    }
    if (opt.type == typeid(int)) {
      // As atoi, without its undefined behaviour out of range: text that is
      // not a number gives 0, a number followed by text its leading number.
      return static_cast<int>(std::strtol(optarg, nullptr, 10));
    }
    return std::string(optarg);
  }

  void _helpIfAsked(const ParsedArgs& result, const std::string& program) const {
    const auto help = result.find("help");
    if (help == result.end() || help->second.type() != typeid(bool) ||
        !std::any_cast<bool>(help->second)) {
      return;
    }
    const std::size_t slash = program.rfind('/');
    std::cout << help_text(slash == std::string::npos ? program : program.substr(slash + 1))
              << std::flush;
    std::exit(0);
  }

  std::vector<Option> _options;
  std::map<char, unsigned int> _optionMapping;
};
