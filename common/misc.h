// Conversions and reports of the runtime.
#pragma once

struct mb_bank;

// When the bank still holds blocks: with dump set, names every live block
// by its object kind, then writes the leak warning to the system log.
void ml_memory_leak_report(const mb_bank *bank, bool dump, const char *label);
