/*
 * Checks four things about FrameWindow in both planes. After more pushes than frames, each row
 * holds the newest pushes, oldest first. A push shorter than bins() shifts only its own rows.
 * reset() zeroes everything. Impossible pushes stop with the check messages.
 */
#include "libs/model-runner/frame_window.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zav {
namespace {

// Bin i gets real + 100·i and imag − i, so each value identifies both its push and its bin. For
// example, push 3 called as frame(n, 3, -3) gives bin 2 the value (203, −5).
std::vector<std::complex<float>> frame(std::size_t bins, float real, float imag) {
    std::vector<std::complex<float>> f(bins);
    for (std::size_t i = 0; i < bins; ++i)
        f[i] = {real + static_cast<float>(i) * 100.0f, imag - static_cast<float>(i)};
    return f;
}

TEST(FrameWindow, ShiftsFramesTowardsTheStartPerBinAndPlane) {
    // With 1 frame, every slot is a row's last slot, so each push overwrites the whole plane. The
    // 481 bins give a long run for the one-float shift.
    for (const std::size_t bins : {1u, 5u, 7u, 481u}) {
        for (const std::size_t frames : {1u, 3u, 11u}) {
            SCOPED_TRACE(std::to_string(bins) + " bins, " + std::to_string(frames) + " frames");
            FrameWindow window(bins, frames);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(window.real().data()) % FrameWindow::kAlignment, 0u);
            // Two pushes more than the window holds, so the two oldest have already been dropped.
            const int pushes = static_cast<int>(frames) + 2;
            for (int t = 1; t <= pushes; ++t)
                window.push(frame(bins, static_cast<float>(t), -static_cast<float>(t)));
            for (std::size_t bin = 0; bin < bins; ++bin) {
                for (std::size_t f = 0; f < frames; ++f) {
                    // Frame f of the row holds push number pushes − frames + 1 + f.
                    const float t =
                        static_cast<float>(pushes - static_cast<int>(frames) + 1 + static_cast<int>(f));
                    // With 3 frames there are 5 pushes, so frame 0 of bin 1 holds push 3 and reads
                    // 3 + 100 = 103.
                    ASSERT_EQ(window.real()[bin * frames + f], t + static_cast<float>(bin) * 100.0f);
                    ASSERT_EQ(window.imag()[bin * frames + f], -t - static_cast<float>(bin));
                }
            }
            window.reset();
            for (const float x : window.real()) ASSERT_EQ(x, 0.0f);
            for (const float x : window.imag()) ASSERT_EQ(x, 0.0f);
        }
    }
}

TEST(FrameWindow, ThreeFrameExample) {
    FrameWindow window(2, 3);
    // Each push has one bin, so only row 0 of the two rows shifts.
    for (const float value : {1.0f, 2.0f, 3.0f}) window.push(std::vector<std::complex<float>>{{value, 0.0f}});
    EXPECT_EQ(std::vector<float>(window.real().begin(), window.real().begin() + 3),
              (std::vector<float>{1, 2, 3}));
    // The fourth push drops value 1 from the front of row 0.
    window.push(std::vector<std::complex<float>>{{4.0f, 0.0f}});
    EXPECT_EQ(std::vector<float>(window.real().begin(), window.real().begin() + 3),
              (std::vector<float>{2, 3, 4}));
    // Rows beyond the pushed bins are untouched.
    EXPECT_EQ(std::vector<float>(window.real().begin() + 3, window.real().end()),
              (std::vector<float>{0, 0, 0}));
    window.reset();
    EXPECT_EQ(std::vector<float>(window.real().begin(), window.real().begin() + 3),
              (std::vector<float>{0, 0, 0}));
}

TEST(FrameWindow, RowsBeyondAShortPushKeepTheirFrames) {
    for (const std::size_t frames : {1u, 2u, 5u}) {
        SCOPED_TRACE(std::to_string(frames) + " frames");
        FrameWindow window(7, frames);
        // Six full pushes fill every slot of all seven rows.
        for (int t = 1; t <= 6; ++t) window.push(frame(7, static_cast<float>(t), -static_cast<float>(t)));
        // Only the first three rows take the next two frames; rows 3 to 6 still end with push 6.
        for (int t = 7; t <= 8; ++t) window.push(frame(3, static_cast<float>(t), -static_cast<float>(t)));
        for (std::size_t bin = 0; bin < 7; ++bin) {
            // Rows 0 to 2 also took pushes 7 and 8.
            const int newest = bin < 3 ? 8 : 6;
            for (std::size_t f = 0; f < frames; ++f) {
                const auto t =
                    static_cast<float>(newest - static_cast<int>(frames) + 1 + static_cast<int>(f));
                ASSERT_EQ(window.real()[bin * frames + f], t + static_cast<float>(bin) * 100.0f)
                    << bin << " " << f;
                ASSERT_EQ(window.imag()[bin * frames + f], -t - static_cast<float>(bin)) << bin << " " << f;
            }
        }
    }
}

TEST(FrameWindowDeathTest, RefusesImpossiblePushes) {
    // A zero-frame window still allocates one float, but push refuses it.
    FrameWindow empty(5, 0);
    EXPECT_DEATH(empty.push(frame(5, 1.0f, 1.0f)), "chunk size must be non-zero");
    FrameWindow small(5, 3);
    // Six bins is more than the window's five rows.
    EXPECT_DEATH(small.push(frame(6, 1.0f, 1.0f)), "mid > len");
}

}  // namespace
}  // namespace zav
