// File kinds of the library (ft_k) with their names and one-letter keys.
#pragma once
#include <stdint.h>

typedef uint32_t ft_k;

enum : ft_k {
    FT_DIRECTORY = 1,
    FT_FILE = 2,
    FT_SYMBOLIC_LINK = 3,
    FT_VOLATILE = 4,
    FT_REGISTRY_KEY = 5,
    FT_REGISTRY_VALUE = 6,
    FT_SOCKET = 7,
};

bool ft_is_valid(ft_k kind);
const char *ft_name(ft_k kind);
char ft_ktc(ft_k kind);
ft_k ft_ctk(char key);
