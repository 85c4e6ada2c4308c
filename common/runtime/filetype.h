// File kinds of the library (ft_k) with their names and one-letter keys.
#pragma once
#include <stdint.h>
#include <sys/stat.h>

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

// The kind of a file from its status mode (anything but a directory, a
// regular file, a symbolic link or a socket counts as volatile).
inline ft_k ft_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return FT_DIRECTORY;
    if (S_ISREG(mode)) return FT_FILE;
    if (S_ISLNK(mode)) return FT_SYMBOLIC_LINK;
    if (S_ISSOCK(mode)) return FT_SOCKET;
    return FT_VOLATILE;
}
