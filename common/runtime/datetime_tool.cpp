// Test driver for packed date-times: reads one request per line on standard
// input and answers one line each, so that a script can hold the results
// against an independent calendar. Requests (numbers in decimal):
//   make Y M D h m s      -> packed value
//   add V d h m s         -> packed value
//   addym V years months  -> packed value
//   diff A B              -> seconds
//   dow V                 -> 0 (Sunday) to 6
//   text V                -> dt_text
//   parse TEXT            -> packed value or the message
//   zone                  -> dt_zone_text
#include <stdio.h>
#include <string.h>

#include <iostream>
#include <sstream>
#include <string>

#include "common/runtime/datetime.h"

int main() {
    std::string line;
    char buffer[DT_TEXT_SIZE];
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op;
        in >> op;
        if (op == "make") {
            uint32_t y, m, d, h, mi, s;
            in >> y >> m >> d >> h >> mi >> s;
            std::cout << dt_make(y, m, d, h, mi, s) << '\n';
        } else if (op == "add") {
            dt_t v;
            int64_t d, h, mi, s;
            in >> v >> d >> h >> mi >> s;
            std::cout << dt_add(v, d, h, mi, s) << '\n';
        } else if (op == "addym") {
            dt_t v;
            int64_t y, m;
            in >> v >> y >> m;
            std::cout << dt_add_years_months(v, y, m) << '\n';
        } else if (op == "diff") {
            dt_t a, b;
            in >> a >> b;
            std::cout << dt_diff(a, b) << '\n';
        } else if (op == "dow") {
            dt_t v;
            in >> v;
            std::cout << dt_day_of_week(v) << '\n';
        } else if (op == "text") {
            dt_t v;
            in >> v;
            std::cout << dt_text(v, buffer) << '\n';
        } else if (op == "parse") {
            std::string text;
            in >> text;
            dt_t v;
            const char *error = dt_parse_date(text.c_str(), &v);
            if (error != nullptr)
                std::cout << error << '\n';
            else
                std::cout << v << '\n';
        } else if (op == "zone") {
            std::cout << dt_zone_text(buffer) << '\n';
        } else {
            std::cout << "?\n";
        }
    }
    return 0;
}
