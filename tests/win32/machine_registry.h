// The machine registry of Windows for the test fixtures, kept apart from
// <windows.h>, whose types clash with the token interface's.
#ifndef TESSEL_TESTS_WIN32_MACHINE_REGISTRY_H
#define TESSEL_TESTS_WIN32_MACHINE_REGISTRY_H

#include <string>
#include <utility>
#include <vector>

// Creates HKEY_LOCAL_MACHINE\key when it is missing and sets the string
// values (REG_SZ) of the list; false when one of them fails, with what
// failed in *error.
bool SetMachineStrings(const std::string &key, const std::vector<std::pair<std::string, std::string>> &values,
                       std::string *error);

#endif
