// corvane_bpadmin: the liberate commands.
#include "appliance/bpadmin.h"

int bpadmin_liberate(bpadmin_t *admin, int, char **) {
    fprintf(admin->err, "This command is not available.\n");
    return 2;
}

