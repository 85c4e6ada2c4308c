// corvane_bpadmin: the blobs commands.
#include "appliance/bpadmin.h"

// Reads neither its arguments nor the session, which main leaves null.
int bpadmin_delete(bpadmin_t *admin, int, char **) {
    fprintf(admin->err, "This command is not available.\n");
    return 2;
}

int bpadmin_defrag(bpadmin_t *admin, int, char **) {
    fprintf(admin->err, "This command is not available.\n");
    // main returns this value unchanged, so it becomes the process's exit status.
    return 2;
}

int bpadmin_query(bpadmin_t *admin, int, char **) {
    fprintf(admin->err, "This command is not available.\n");
    return 2;
}

