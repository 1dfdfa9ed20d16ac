// The flasher's screens.
#pragma once

#include <cstdint>

#include "common/places.h"

// Main-screen forms.
const int16_t kFormLogo = 0;
const int16_t kFormInfo = 1;

void ClearScreen();
void DrawUsage();
void DrawMainScreen(int16_t iForm);
