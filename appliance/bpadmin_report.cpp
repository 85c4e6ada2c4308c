// corvane_bpadmin: the report commands.
#include "appliance/bpadmin.h"

int bpadmin_report(bpadmin_t *admin, int, char **) {
    // Written to err, so out stays empty for a caller that captures the report.
    fprintf(admin->err, "This command is not available.\n");
    return 2;
}

int bpadmin_blobs_report(bpadmin_t *admin, int, char **) {
    fprintf(admin->err, "This command is not available.\n");
    return 2;
}

int bpadmin_dump(bpadmin_t *admin, int, char **) {
    fprintf(admin->err, "This command is not available.\n");
    // Nonzero, so a calling script sees the command as failed.
    return 2;
}

