// File kinds: one constant table of names and key letters indexed by code.
#include "common/runtime/filetype.h"

#include "common/runtime/ml_assertion.h"

namespace {

// Turns a kind code into its name or key by direct indexing, and a key back into its code by a
// linear search. Bad input is reported and answered with nullptr or 0.
struct Kind {
    const char *name;
    char key;
};

const Kind kKinds[8] = {
    {nullptr, 0},         {"directory", 'D'},      {"file", 'F'},           {"symbolic link", 'S'},
    {"volatile file", 'V'}, {"registry key", 'K'}, {"registry value", 'A'}, {"socket", 'T'},
};

}  // namespace

bool ft_is_valid(ft_k kind) { return kind >= 1 && kind <= 7; }

const char *ft_name(ft_k kind) {
    if (!ft_is_valid(kind)) {
        ML_FAIL("Bad argument.");
        return nullptr;
    }
    return kKinds[kind].name;
}

char ft_ktc(ft_k kind) {
    if (!ft_is_valid(kind)) {
        ML_FAIL("ft_ktc: Bad argument.");
        return 0;
    }
    return kKinds[kind].key;
}

ft_k ft_ctk(char key) {
    // Starting at 1 skips the empty entry, so key 0 is refused; 'D' gives 1.
    for (ft_k k = 1; k <= 7; ++k)
        if (kKinds[k].key == key) return k;
    ML_FAIL("ft_ctk: Bad argument.");
    return 0;
}
