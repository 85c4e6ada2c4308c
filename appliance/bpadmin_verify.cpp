// corvane_bpadmin: the verify commands.
#include "appliance/bpadmin.h"

int bpadmin_verify(bpadmin_t *admin, int, char **) {
    fprintf(admin->err, "This command is not available.\n");
    return 2;
}

int bpadmin_compact(bpadmin_t *admin, int, char **) {
    fprintf(admin->err, "This command is not available.\n");
    // The same status main gives for a missing or unknown command name; success would be 0.
    return 2;
}

