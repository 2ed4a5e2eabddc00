#pragma once

#include <getopt.h>

#include <any>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

// Parsed options, keyed by long name: the option's default or the value that
// the command line gave.
using ParsedArgs = std::map<std::string, std::any>;

// One declared option.
struct Option {
  std::type_index type;  // of the default; decides how a given value is converted
  char short_name;
  std::string long_name;
  std::string action;  // "store" takes a value; anything else is a flag
  std::any defaultValue;
  bool required;  // recorded, never enforced
  std::string help;
};

// A command-line parser over getopt_long. Every failure writes one line to
// standard error and ends the process with status 1.
class ArgumentParser {
 public:
  template <typename T>
  void add_argument(char sopt, const std::string& lopt, T defaultValue, const std::string& action,
                    bool required, const std::string& help) {
    static_assert(std::is_same_v<T, int> || std::is_same_v<T, std::string>,
                  "options hold an int or a std::string");
    _optionMapping.emplace(sopt, static_cast<unsigned int>(_options.size()));
    _options.push_back(
        Option{typeid(T), sopt, lopt, action, std::any(std::move(defaultValue)), required, help});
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
        return result;
      }
      // A long form names its own option, even when an earlier option took
      // the same short name.
      const Option* opt = longIndex >= 0 ? &_options[static_cast<std::size_t>(longIndex)]
                                         : _optionFor(static_cast<char>(returned));
      if (opt == nullptr) {
        usage(std::string("unrecognized option ") + static_cast<char>(returned));
      }
      result[opt->long_name] = _valueOf(*opt);
    }
  }

  [[noreturn]] static void usage(const std::string& message) {
    std::cerr << message << std::endl;
    std::exit(1);
  }

 private:
  static bool _takesValue(const Option& opt) { return opt.action == "store"; }

  std::string _shortOptions() const {
    std::string result;
    for (const Option& opt : _options) {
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
    if (opt.type == typeid(int)) {
      // As atoi, without its undefined behaviour out of range: text that is
      // not a number gives 0, a number followed by text its leading number.
      return static_cast<int>(std::strtol(optarg, nullptr, 10));
    }
    return std::string(optarg);
  }

  std::vector<Option> _options;
  std::map<char, unsigned int> _optionMapping;
};
