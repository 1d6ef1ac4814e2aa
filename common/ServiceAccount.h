// The system account the backup service runs as: the install creates it, and the desktop
// components trust the files it makes.
#pragma once

inline constexpr const char *kServiceAccount = "talvor-respaldos";
