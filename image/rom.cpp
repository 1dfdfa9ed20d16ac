// Placeholder: the ROM image operations are being written.
#include "image/rom.h"

#include <cstring>

ImageRecord Image;

void ResetImage()
{
    memset(&Image, 0, sizeof Image);
}
