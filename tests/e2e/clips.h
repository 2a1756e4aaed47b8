// Tiny input files for the end-to-end tests.
#pragma once
#include <string>

// A YUV4MPEG2 file of `frames` frames; every sample of frame i is 16 + i.
// Frames are sized for 4:2:0 unless bytes_per_frame is given.
std::string y4m_clip(int width, int height, int frames, const std::string &tags = "F25:1 Ip A1:1 C420jpeg",
                     int bytes_per_frame = -1);
// Raw planar data of the given size.
std::string raw_clip(size_t bytes_per_frame, int frames);
