#pragma once
#include <string>
namespace sv::version { inline std::string Full() { return "version=2.0.2-1, date=2025-01-16T09:13:27+0000"; } }
