// Placeholder until the header probe lands.
#pragma once
#include <cstddef>
#include <string>
namespace quenza {
struct ImageHeader { std::string format; int width = 0; int height = 0; };
struct ImageProbe { bool ok = false; ImageHeader header; std::string problem; };
ImageProbe probeImage(const unsigned char* data, size_t size);
}
