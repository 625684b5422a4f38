/*
 * These tests exercise the serial driver and the port-ownership layer against a simulated chip.
 * Each scenario runs inside run_in_thread, and the test then checks its stop reason and halt
 * message. Peer objects attach to a simulated UART to record bytes with timestamps, drive the RTS
 * line and inject received data. Timing checks compare these recorded simulation times with the
 * byte time at the intercom baud. The control tests compare what reached the Ulpuart peer with the
 * full run log to see where log text went.
 */
#include "teko_hal/serial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "hal_internal.h"
#include "hal_test_support.h"
#include "teko/core/log.h"
#include "teko/core/thread.h"
#include "teko/testing/harness.h"
#include "teko_hal/platform.h"
#include "teko_hal/serial_control.h"

namespace {

using teko::testing::run_in_thread;
using ::testing::HasSubstr;
using ::testing::Not;

// At this rate one 10-bit byte lasts 10 / 11,250,000 s ≈ 888.9 ns.
constexpr uint32_t kIntercomBaud = 11'250'000;
constexpr size_t kFrame = 1024;

// The peer's side of USART0: ready to receive, and asserting its RTS.
class Usart0Peer : public hal_test::PeerRecorder {
  public:
    // RTS is raised so that the port under test sees CTS as active and may send.
    void attach() {
        uart().attach(this);
        uart().peer_set_rts(true);
    }
    chip::Uart& uart() { return hal_test::chip().usart0(); }
};

// done is polled by wait_for from the test thread and set from the driver callback, hence
// volatile. at is the simulated time of the callback.
struct Completion {
    volatile bool done = false;
    sim::Nanoseconds at = 0;
};

void tx_complete(TekoHalSerialHandle* /*handle*/, TekoHalSerialTxEvent event, void* context) {
    auto* completion = static_cast<Completion*>(context);
    EXPECT_EQ(event, TekoHalSerialTxEventComplete);
    completion->done = true;
    completion->at = hal_test::now();
}

void rx_complete(TekoHalSerialHandle* /*handle*/, TekoHalSerialRxEvent event, void* context) {
    auto* completion = static_cast<Completion*>(context);
    EXPECT_EQ(event, TekoHalSerialRxEventData);
    completion->done = true;
    completion->at = hal_test::now();
}

// Sleeps in 1 ms steps, so simulated time advances while the transfer runs.
void wait_for(const Completion& completion) {
    while (!completion.done) {
        teko_delay_ms(1);
    }
}

TekoHalSerialHandle* open_intercom_port() {
    // Static, because the DMA path keeps using the handle after this function returns. Marked
    // in_use here because it bypasses the control layer.
    static TekoHalSerialHandle handle = {TekoHalSerialIdUsart0, true};
    teko_hal_serial_init(&handle, kIntercomBaud);
    teko_hal_serial_set_hw_flow_control(&handle, TekoHalSerialHwFlowControlRtsCts);
    teko_hal_serial_dma_init(&handle);
    return &handle;
}

// Byte i holds i mod 256, so a dropped or reordered byte shows up at its index.
std::array<uint8_t, kFrame> pattern() {
    std::array<uint8_t, kFrame> frame;
    std::iota(frame.begin(), frame.end(), 0);
    return frame;
}

// Both 9600 and 11,250,000 are inclusive limits, and one step beyond either is refused.
TEST(HalSerial, BaudRateLimits) {
    TekoHalSerialHandle handle = {TekoHalSerialIdUart1, false};
    EXPECT_TRUE(teko_hal_serial_is_baud_rate_supported(&handle, 9600));
    EXPECT_TRUE(teko_hal_serial_is_baud_rate_supported(&handle, 11'250'000));
    EXPECT_FALSE(teko_hal_serial_is_baud_rate_supported(&handle, 9599));
    EXPECT_FALSE(teko_hal_serial_is_baud_rate_supported(&handle, 11'250'001));
}

TEST(HalSerial, DivisorFromTheCoreClock) {
    auto run = run_in_thread([] {
        TekoHalSerialHandle* port = open_intercom_port();
        EXPECT_EQ(hal_test::chip().usart0().baud(), kIntercomBaud);
        EXPECT_EQ(hal_test::chip().usart0().byte_time(), 888u);  // 10 bits at 16 clocks each
        teko_hal_serial_set_baud_rate(port, 115200);
        EXPECT_EQ(hal_test::chip().usart0().baud(), 115200u);
    });
    EXPECT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
}

// 1024 bytes × 888.9 ns ≈ 910,222 ns from the start to the last byte seen by the peer.
TEST(HalSerial, FrameTakesItsWireTimeAndWaitsForCts) {
    Usart0Peer peer;
    Completion sent;
    sim::Nanoseconds start = 0;
    auto run = run_in_thread([&] {
        peer.attach();
        TekoHalSerialHandle* port = open_intercom_port();
        teko_hal_serial_set_tx_callback(port, tx_complete, &sent);
        static const auto frame = pattern();
        start = hal_test::now();
        teko_hal_serial_dma_tx(port, frame.data(), frame.size());
        wait_for(sent);
        // Gives the FIFO time to empty, so that peer.bytes holds the full frame before the checks.
        teko_delay_ms(2);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    ASSERT_EQ(peer.bytes.size(), kFrame);
    for (size_t i = 0; i < kFrame; ++i) {
        ASSERT_EQ(peer.bytes[i], static_cast<uint8_t>(i)) << "byte " << i;
    }
    const sim::Nanoseconds duration = peer.times.back() - start;
    EXPECT_NEAR(static_cast<double>(duration), 910'222.0, 1'000.0);
    // The DMA is done once the last bytes are in the FIFO, before they are on the wire.
    EXPECT_LT(sent.at, peer.times.back());
    // 20 bytes is a bound on how far back the DMA may finish, measured in bytes still to send.
    EXPECT_GT(sent.at, peer.times[kFrame - 20]);
}

TEST(HalSerial, PeerHoldingCtsOffStallsTheFrame) {
    // After byte 100, the peer drops RTS for 500,000 ns, which stalls the frame for that long.
    class StallingPeer : public Usart0Peer {
      public:
        void on_uart_byte(uint8_t byte) override {
            Usart0Peer::on_uart_byte(byte);
            if (bytes.size() == 100) {
                uart().peer_set_rts(false);
                sim::Simulation::current()->schedule_after(500'000,
                                                           [this] { uart().peer_set_rts(true); });
            }
        }
    };
    StallingPeer peer;
    Completion sent;
    sim::Nanoseconds start = 0;
    auto run = run_in_thread([&] {
        peer.attach();
        TekoHalSerialHandle* port = open_intercom_port();
        teko_hal_serial_set_tx_callback(port, tx_complete, &sent);
        static const auto frame = pattern();
        start = hal_test::now();
        teko_hal_serial_dma_tx(port, frame.data(), frame.size());
        wait_for(sent);
        teko_delay_ms(2);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    ASSERT_EQ(peer.bytes.size(), kFrame);
    // The byte already on the wire when CTS drops completes; the next waits for CTS.
    EXPECT_GE(peer.times[101] - peer.times[99], 500'000u);
    // 910,222 ns of wire time plus the 500,000 ns stall gives 1,410,222 ns.
    EXPECT_NEAR(static_cast<double>(peer.times.back() - start), 1'410'222.0, 2'000.0);
}

TEST(HalSerial, DmaReceiveTakesAFrameAndHoldsThePeerOffOtherwise) {
    Usart0Peer peer;
    Completion received;
    std::array<uint8_t, kFrame> buffer{};
    size_t pending_while_idle = 0;
    uint64_t overruns = 0;
    auto run = run_in_thread([&] {
        peer.attach();
        TekoHalSerialHandle* port = open_intercom_port();
        teko_hal_serial_set_rx_callback(port, rx_complete, &received);
        const auto frame = pattern();
        // 2048 bytes are queued at the peer before any receive is running.
        peer.uart().peer_send(frame);
        peer.uart().peer_send(frame);
        teko_delay_ms(5);
        // No receive running: the UART's RTS stops the peer after the first byte.
        pending_while_idle = peer.uart().peer_pending();
        teko_hal_serial_dma_rx_start(port, buffer.data(), buffer.size());
        wait_for(received);
        overruns = peer.uart().overruns();
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    // 2 × 1024 − 1 = 2047: one byte went through before RTS stopped the peer.
    EXPECT_EQ(pending_while_idle, 2 * kFrame - 1);
    EXPECT_EQ(overruns, 0u);
    // The buffer takes exactly the first frame, with no overrun, because flow control held the
    // rest back.
    EXPECT_EQ(buffer, pattern());
}

TEST(HalSerial, DmaSizesAreChecked) {
    static std::array<uint8_t, kFrame + 1> buffer{};
    struct Case {
        size_t size;
        bool receive;
        bool accepted;
    };
    // 1024 is the largest accepted DMA length and 0 is refused, in both directions. A refused size
    // ends the run as kHalted.
    const Case cases[] = {
        {kFrame, false, true}, {kFrame + 1, false, false}, {0, false, false},
        {kFrame, true, true},  {kFrame + 1, true, false},  {0, true, false},
    };
    for (const Case& c : cases) {
        auto run = run_in_thread([&] {
            TekoHalSerialHandle* port = open_intercom_port();
            if (c.receive) {
                teko_hal_serial_dma_rx_start(port, buffer.data(), c.size);
            } else {
                teko_hal_serial_dma_tx(port, buffer.data(), c.size);
            }
        });
        EXPECT_EQ(run.reason, c.accepted ? sim::StopReason::kCondition : sim::StopReason::kHalted)
            << c.size << (c.receive ? " rx" : " tx");
    }
}

TEST(HalSerial, InitTwiceAndBadIdsCrash) {
    auto twice = run_in_thread([] {
        TekoHalSerialHandle handle = {TekoHalSerialIdUart1, true};
        teko_hal_serial_init(&handle, 115200);
        teko_hal_serial_init(&handle, 115200);
    });
    EXPECT_THAT(twice.halt_message, HasSubstr("teko_check failed"));
    auto bad_id = run_in_thread([] {
        // Id 3 is expected to be refused with its own message rather than a generic check failure.
        TekoHalSerialHandle handle = {static_cast<TekoHalSerialId>(3), true};
        teko_hal_serial_init(&handle, 115200);
    });
    EXPECT_THAT(bad_id.halt_message, HasSubstr("Invalid serial id"));
    auto no_dma = run_in_thread([] {
        TekoHalSerialHandle handle = {TekoHalSerialIdUlpuart, true};
        teko_hal_serial_init(&handle, 115200);
        // DMA setup on the Ulpuart handle is expected to fail its check.
        teko_hal_serial_dma_init(&handle);
    });
    EXPECT_THAT(no_dma.halt_message, HasSubstr("teko_check failed"));
}

TEST(HalSerial, PolledTransmitHonoursItsTimeout) {
    Usart0Peer peer;
    size_t with_zero_timeout = 1;
    size_t held_off = 0;
    size_t forever = 0;
    bool completed = false;
    auto run = run_in_thread([&] {
        peer.attach();
        TekoHalSerialHandle* port = open_intercom_port();
        static const auto frame = pattern();
        // A zero timeout is expected to send nothing, leaving the 0 count rather than the initial
        // 1.
        with_zero_timeout = teko_hal_serial_tx(port, frame.data(), 64, 0);
        // With CTS off the FIFO fills and a bounded transmit gives up.
        peer.uart().peer_set_rts(false);
        held_off = teko_hal_serial_tx(port, frame.data(), 64, 5);
        EXPECT_FALSE(teko_hal_serial_tx_wait_complete(port, 1));
        peer.uart().peer_set_rts(true);
        forever = teko_hal_serial_tx(port, frame.data(), 64, TekoWaitForever);
        completed = teko_hal_serial_tx_wait_complete(port, 10);
        teko_delay_ms(1);  // the last byte leaves the shifter
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    EXPECT_EQ(with_zero_timeout, 0u);
    // Bytes sent: 0 + 16 + 64 = 80. The bounded call takes only 16 of 64 while CTS is off, and
    // those 16 go out once RTS returns.
    EXPECT_EQ(held_off, 16u);
    EXPECT_EQ(forever, 64u);
    EXPECT_TRUE(completed);
    EXPECT_EQ(peer.bytes.size(), 80u);
}

TEST(HalSerial, PolledReceiveAndPins) {
    Usart0Peer peer;
    std::string received;
    bool cts_low = false;
    auto run = run_in_thread([&] {
        peer.attach();
        TekoHalSerialHandle* port = open_intercom_port();
        // CTS is read as active-low: the peer asserting RTS reads back as false.
        cts_low = !teko_hal_serial_get_pin_state(port, TekoHalSerialPinCts);
        peer.uart().peer_send(std::vector<uint8_t>{'a', 'b', 'c'});
        // Polls without sleeping, which relies on the simulated peer delivering while this thread
        // runs.
        while (received.size() < 3) {
            if (teko_hal_serial_rx_available(port)) {
                received.push_back(static_cast<char>(teko_hal_serial_rx(port)));
            }
        }
        peer.uart().peer_set_rts(false);
        EXPECT_TRUE(teko_hal_serial_get_pin_state(port, TekoHalSerialPinCts));
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    EXPECT_TRUE(cts_low);
    EXPECT_EQ(received, "abc");
}

void record_rx_events(TekoHalSerialHandle* /*handle*/, TekoHalSerialRxEvent event, void* context) {
    static_cast<std::vector<int>*>(context)->push_back(event);
}

TEST(HalSerial, PortInterruptReportsLineErrors) {
    std::vector<int> events;
    auto run = run_in_thread([&] {
        static TekoHalSerialHandle handle = {TekoHalSerialIdUart1, true};
        // The line-status interrupt is enabled by a direct register write, so only line errors
        // reach the callback.
        teko_hal_serial_init(&handle, kIntercomBaud);
        teko_hal_serial_set_rx_callback(&handle, record_rx_events, &events);
        nvic::enable(soc::kIrqUart1);
        teko_hal_mmio_write32(soc::kUart1Base + soc::kUartIerDlh, soc::kUartIerLineStatus);
        // 17 bytes arrive with nothing reading them. The test expects exactly one overrun event
        // and no data event.
        hal_test::chip().uart(chip::UartId::kUart1).peer_send(std::vector<uint8_t>(17, 0x42));
        teko_delay_ms(1);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    EXPECT_EQ(events, std::vector<int>{TekoHalSerialRxEventOverrunError});
}

TEST(HalSerialControl, PortsHaveOneOwnerAndTheLogMovesAside) {
    hal_test::PeerRecorder log_port;
    auto run = run_in_thread([&] {
        hal_test::chip().ulp_uart().attach(&log_port);
        teko_hal_init();
        TekoHalSerialHandle* usart0 = teko_hal_serial_control_acquire(TekoHalSerialIdUsart0);
        ASSERT_NE(usart0, nullptr);
        EXPECT_EQ(usart0->id, TekoHalSerialIdUsart0);
        // A second acquire of a held port returns null rather than blocking.
        EXPECT_EQ(teko_hal_serial_control_acquire(TekoHalSerialIdUsart0), nullptr);
        EXPECT_TRUE(teko_hal_serial_control_is_busy(TekoHalSerialIdUsart0));
        EXPECT_FALSE(teko_hal_serial_control_is_busy(TekoHalSerialIdUart1));

        TEKO_LOG_I("Test", "before acquire");
        TekoHalSerialHandle* ulp = teko_hal_serial_control_acquire(TekoHalSerialIdUlpuart);
        ASSERT_NE(ulp, nullptr);
        // The log had the Ulpuart open, and detaching it deinitialised the port.
        EXPECT_FALSE(teko_hal_serial_is_initialized(ulp));  // the log let go of it
        // This line must reach run.log but not the Ulpuart peer while the test holds the port.
        TEKO_LOG_I("Test", "while acquired");
        teko_hal_serial_init(ulp, 115200);
        // Release deinitialises the port that the test opened, then the log reattaches at its
        // configured baud.
        teko_hal_serial_control_release(ulp);
        TEKO_LOG_I("Test", "after release");
        teko_delay_ms(5);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    EXPECT_THAT(log_port.text(), HasSubstr("before acquire"));
    EXPECT_THAT(log_port.text(), Not(HasSubstr("while acquired")));
    EXPECT_THAT(log_port.text(), HasSubstr("after release"));
    EXPECT_THAT(run.log, HasSubstr("while acquired"));
}

TEST(HalSerialControl, LoggingConfiguration) {
    hal_test::PeerRecorder log_port;
    uint32_t baud = 0;
    auto run = run_in_thread([&] {
        // Runs before the HAL is initialised, so the config is dropped rather than stored.
        teko_hal_serial_control_set_logging_config(TekoHalSerialIdUart1, 115200);  // no effect yet
        hal_test::chip().ulp_uart().attach(&log_port);
        teko_hal_init();
        // TekoHalSerialIdMax turns logging off. Detaching deinitialises the Ulpuart, which shows
        // as its FIFOs being disabled.
        teko_hal_serial_control_set_logging_config(TekoHalSerialIdMax, 4'000'000);
        TEKO_LOG_I("Test", "log off");
        EXPECT_FALSE(hal_test::chip().ulp_uart().fifos_enabled());
        teko_hal_serial_control_set_logging_config(TekoHalSerialIdUlpuart, 921600);
        baud = hal_test::chip().ulp_uart().baud();
        TEKO_LOG_I("Test", "log on");
        teko_delay_ms(5);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    EXPECT_THAT(log_port.text(), Not(HasSubstr("log off")));
    EXPECT_THAT(log_port.text(), HasSubstr("log on"));
    // The simulated divisor may land within 0.1% of the request: 921600 / 1000 = 921.
    EXPECT_NEAR(baud, 921600, 921600 / 1000);

    // Each pair halts on a teko_check: one rate is above 4,000,000, one is below 9600, and the
    // third uses id 4.
    for (auto [id, rate] :
         {std::pair{TekoHalSerialIdUlpuart, 4'000'001u}, std::pair{TekoHalSerialIdUlpuart, 9599u},
          std::pair{static_cast<TekoHalSerialId>(4), 115200u}}) {
        auto bad = run_in_thread([id, rate] {
            teko_hal_init();
            teko_hal_serial_control_set_logging_config(id, rate);
        });
        EXPECT_THAT(bad.halt_message, HasSubstr("teko_check failed")) << id << " " << rate;
    }
    // Without teko_hal_init in this run, acquire's null check on the control record halts.
    auto early = run_in_thread([] { teko_hal_serial_control_acquire(TekoHalSerialIdUart1); });
    EXPECT_THAT(early.halt_message, HasSubstr("teko_check failed"));
}

}  // namespace
