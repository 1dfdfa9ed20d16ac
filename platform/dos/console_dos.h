// The DOS console's one entry besides the backend's console services.
#pragma once

// Something else moved the BIOS cursor (DOS writing standard output, a
// child program): the console asks the BIOS where it is before its next write.
void ForgetCursor();
