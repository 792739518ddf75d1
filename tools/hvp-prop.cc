// hvp-prop: reads and writes the daemon's property store ($HVPD_ROOT/data/property).
//   hvp-prop get KEY [DEFAULT]   prints the value (or DEFAULT, or nothing)
//   hvp-prop set KEY VALUE
//   hvp-prop list                prints "[key]: [value]" per property
#include <cstdio>
#include <cstring>

#include "platform/properties.h"

namespace {

// Returns 2 so that main can end with `return usage()`, which keeps bad usage apart from the exit
// status 1 of a refused key, an overlong value or a failed write.
int usage() {
  std::fprintf(stderr, "usage: hvp-prop get KEY [DEFAULT] | set KEY VALUE | list\n");
  return 2;
}

bool check_key(const char* key) {
  if (property_key_valid(key)) return true;
  std::fprintf(stderr,
               "hvp-prop: invalid key \"%s\": 1 to %zu characters of letters, digits and . _ - @ :, "
               "not starting with a dot and without \"..\"\n",
               key, PROP_NAME_MAX - 1);
  return false;
}

// Callback for property_list; the unnamed pointer is the caller's context, which main passes as
// nullptr because printing needs no state.
void print_one(const char* key, const char* value, void*) { std::printf("[%s]: [%s]\n", key, value); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* cmd = argv[1];
  if (std::strcmp(cmd, "get") == 0 && (argc == 3 || argc == 4)) {
    if (!check_key(argv[2])) return 1;
    char value[PROP_VALUE_MAX];
    // The result is ignored, so the exit status is 0 whether or not the key is set.
    property_get(argv[2], value, argc == 4 ? argv[3] : "");
    std::printf("%s\n", value);
    return 0;
  }
  if (std::strcmp(cmd, "set") == 0 && argc == 4) {
    if (!check_key(argv[2])) return 1;
    // The limit leaves room for the terminating NUL: PROP_VALUE_MAX - 1 characters pass,
    // PROP_VALUE_MAX are refused.
    if (std::strlen(argv[3]) >= PROP_VALUE_MAX) {
      std::fprintf(stderr, "hvp-prop: value for \"%s\" too long (%zu characters, at most %zu)\n", argv[2],
                   std::strlen(argv[3]), PROP_VALUE_MAX - 1);
      return 1;
    }
    if (property_set(argv[2], argv[3]) != 0) {
      std::fprintf(stderr, "hvp-prop: cannot write \"%s\" to the property store\n", argv[2]);
      return 1;
    }
    return 0;
  }
  if (std::strcmp(cmd, "list") == 0 && argc == 2) {
    property_list(print_one, nullptr);
    return 0;
  }
  // Reached by unknown commands and also by known ones with the wrong argument count: `set KEY`
  // has argc 3, not 4, and falls through to here.
  return usage();
}
