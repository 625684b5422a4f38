/*
 * Writes two H4 packets through a Capture and reads the file back to check the pcap layout. It
 * checks the file length, the link type, the first record's timestamp byte and packet, and that
 * the direction word is big-endian. The file is removed before any assertion on its contents.
 */
#include "hci_socket/hci_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace hci_socket {
namespace {

TEST(HciCapture, RecordsCarryTheDirectionBigEndianBeforeTheH4Packet) {
    const std::string path = ::testing::TempDir() + "hci_capture_test.pcap";
    {
        // The inner block ends the Capture's life before the file is read back.
        Capture capture(path);
        ASSERT_TRUE(capture.ok());
        capture.write(Capture::Direction::kToController, std::vector<uint8_t>{1, 3, 0x0C, 0},
                      1'500'000'000);
        capture.write(Capture::Direction::kToHost, std::vector<uint8_t>{4, 0x0E, 4, 1, 3, 0x0C, 0},
                      1'500'100'000);
        EXPECT_EQ(capture.records(), 2u);
    }
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
    ::unlink(path.c_str());
    // The file is a 24-byte header, then each record: a 16-byte record header, a 4-byte direction
    // and the packet. Here that is 24 + 24 + 27 = 75 bytes.
    ASSERT_EQ(bytes.size(), 24u + (16 + 4 + 4) + (16 + 4 + 7));
    EXPECT_EQ(bytes[20], kLinkTypeH4WithDirection);
    // First record: 1 s and 500,000,000 ns, 8 bytes, direction 0, then the Reset command.
    EXPECT_EQ(bytes[24], 1);
    // The first record header spans 24..39, so 40..43 hold direction 0 and 44..47 hold the 4-byte
    // Reset.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 40, bytes.begin() + 48),
              (std::vector<uint8_t>{0, 0, 0, 0, 1, 3, 0x0C, 0}));
    // The second record begins at 48, and its direction word at 64 reads 0,0,0,1 for kToHost.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 64, bytes.begin() + 68),
              (std::vector<uint8_t>{0, 0, 0, 1}));
}

}  // namespace
}  // namespace hci_socket
