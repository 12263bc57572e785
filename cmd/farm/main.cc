// The farm: a front over several control servers. This build carries its
// command line; the serving side is not part of it yet.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"

namespace {

constexpr const char* kVersion = BRINDLECOT_VERSION;

void Usage(const char* prog) {
  std::fprintf(stderr,
               "Usage of %s:\n"
               "  -addr string\n"
               "    \tlisten address (overrides config port) (default \":28092\")\n"
               "  -config string\n"
               "    \tpath to farm config file (default \"brindlecot-farm.json\")\n"
               "  -seeds string\n"
               "    \tcomma-separated list of control instance URLs to seed "
               "(http://10.0.0.1:28090,http://10.0.0.2:28090)\n"
               "  -timeout duration\n"
               "    \tper-instance fanout timeout (default 5s)\n"
               "  -version\n"
               "    \tprint version and exit\n",
               prog);
}

}  // namespace

int main(int argc, char** argv) {
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;  // first positional argument
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string_view name = arg.substr(0, arg.find('='));
    bool has_value = arg.find('=') != std::string_view::npos;
    if (name == "h" || name == "help") {
      Usage(argv[0]);
      return 0;
    }
    if (name == "version") {
      std::string_view v = has_value ? arg.substr(arg.find('=') + 1) : "true";
      if (v == "true" || v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "True") {
        version = true;
      } else if (v == "false" || v == "0" || v == "f" || v == "F" || v == "FALSE" ||
                 v == "False") {
        version = false;
      } else {
        std::fprintf(stderr, "invalid boolean value \"%s\" for -version: parse error\n",
                     std::string(v).c_str());
        Usage(argv[0]);
        return 2;
      }
      continue;
    }
    if (name == "config" || name == "addr" || name == "seeds" || name == "timeout") {
      if (!has_value) {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "flag needs an argument: -%s\n", std::string(name).c_str());
          Usage(argv[0]);
          return 2;
        }
        ++i;
      }
      continue;
    }
    std::fprintf(stderr, "flag provided but not defined: -%s\n", std::string(name).c_str());
    Usage(argv[0]);
    return 2;
  }
  if (version) {
    std::printf("brindlecot-farm version %s\n", kVersion);
    return 0;
  }
  bc::LogLine("farm: the farm's serving side is not part of this build");
  return 1;
}
