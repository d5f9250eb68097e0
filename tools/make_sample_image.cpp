// make_sample_image: writes Vordalune.bin in the working directory, an image
// of the given length that is all zero bytes but for its version fields.
//
//	make_sample_image length major minor
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image_layout.h"

int main(int argc, char *argv[])
{
	if (argc != 4) {
		std::fprintf(stderr, "usage: make_sample_image length major minor\n");
		return 2;
	}
	unsigned long len = std::strtoul(argv[1], nullptr, 10);
	if (len < header_end) {
		std::fprintf(stderr, "make_sample_image: an image holds at least %u bytes\n",
			     static_cast<unsigned>(header_end));
		return 2;
	}
	std::vector<unsigned char> image(len);
	put_le16(&image[major_offset], static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10)));
	put_le16(&image[minor_offset], static_cast<std::uint16_t>(std::strtoul(argv[3], nullptr, 10)));
	std::FILE *f = std::fopen(image_name, "wb");
	if (!f || std::fwrite(image.data(), 1, len, f) != len || std::fclose(f) != 0) {
		std::fprintf(stderr, "make_sample_image: %s: %s\n", image_name, std::strerror(errno));
		return 2;
	}
	return 0;
}
