// What the host backend's own files share and nothing outside the backend
// sees: the attached BIOS (host.cpp). The run harness, the tools and the
// tests see only host.h; dosrun sees neither, for it holds its BIOS itself.
#pragma once

namespace sim {
class Bios;
}  // namespace sim

namespace host {

// The BIOS the services reach (its notebook for the file, console and heap
// block services), set by Attach.
extern sim::Bios* g_bios;

}  // namespace host
