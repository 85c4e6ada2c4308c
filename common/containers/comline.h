// Command-line parser: one-character parameters '0'-'9' and 'A'-'Z' written
// '+A' (on), '-B' (off), '=Cvalue' (neutral with a value) and unnamed
// arguments (parameters '0', '1', ... in order), each parameter with a sign
// and a value string. Errors come back as a report that echoes the line with
// a caret under each offending column. Wherever the line is echoed, the
// credential of a connection string (between the ':' that follows the server
// ID and method and the '@') is shown as '*', one for one, so the carets
// keep their columns.
#pragma once

#include <stdint.h>

struct rope;

constexpr uint32_t COMLINE_MAGIC1 = 0x1923573B;
constexpr uint32_t COMLINE_MAGIC2 = 0xF7F26EBC;
constexpr int COMLINE_PARAMETERS = 36;

// Sign codes as stored.
constexpr char CL_OFF = 'C';      // printed '-'
constexpr char CL_ON = 'Y';       // printed '+'
constexpr char CL_NEUTRAL = 'g';  // printed '='

struct comline {
    uint32_t magic1;
    char signs[COMLINE_PARAMETERS];
    rope *values[COMLINE_PARAMETERS];
    int user_value;
    void *user_data;
    uint32_t magic2;
};

comline *cl_create();
comline *cl_duplicate(const comline *cl);
void cl_destroy(comline *cl);
void cl_reset(comline *cl);

// NULL on success, else a new rope holding the report (the table is reset).
// os: the line is the operating system's command line, whose first unnamed
// argument is the program: a named digit parameter stands for the next digit
// and '9' cannot be named.
rope *cl_par(comline *cl, const char *text, int user_value, void *user_data, bool os);

// Parameter index of a name ('0'-'9' 0 to 9, 'A'-'Z' 10 to 35) and back.
int cl_cti(char name);
char cl_itc(int index);

void cl_s_b(comline *cl, char name, char sign);
void cl_set_value(comline *cl, char name, const char *text);
void cl_set(comline *cl, char name, char sign, const char *text);
// The sign only when neutral, the value only when empty.
void cl_set_default(comline *cl, char name, char sign, const char *text);
char cl_g_b(const comline *cl, char name);
const char *cl_get_value(const comline *cl, char name);
bool cl_value_is_empty(const comline *cl, char name);
bool cl_is(const comline *cl, char name);
bool cl_ihb(const comline *cl, char name, bool default_value);
int cl_get_user_value(const comline *cl);
void *cl_get_user_data(const comline *cl);

rope *cl_dump(const comline *cl);
rope *cl_switches(const comline *cl);
// Appends the table as a command line to an empty rope.
void cl_unp(const comline *cl, rope *out);

// Appends position - 1 spaces, "^\n", the message and "\n".
void errmess(rope *report, uint64_t position, const char *message);

// The text with every connection-string credential replaced by '*' one for
// one (tokens as cl_par splits them).
void cl_mask_credentials(char *text, uint64_t length);
