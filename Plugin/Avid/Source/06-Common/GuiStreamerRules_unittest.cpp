// Screen capture's rules, without a window system: which windows are the editor's, which is the
// project window, where it lands in the picture, how the picture is composed, and what the error
// kinds mean.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "06-Common/GuiStreamer.h"
#include "06-Common/GuiStreamerCompose.h"
#include "06-Common/GuiStreamerFilter.h"
#include "06-Common/GuiStreamerStreamConfig.h"
#include "06-Common/GuiStreamerX11-Linux.h"

namespace Tamsel::GuiStreamer {
namespace {

using ::testing::ElementsAre;

// Both ids are plain numbers here: BuildShareableContent gets the editor's id as an argument, so
// neither process has to exist, and the two must only differ.
constexpr pid_t kEditor = 4242;
constexpr pid_t kOther = 777;

// The defaults describe an ordinary active window, so a case spells out just what departs from
// that. The frame is the same for all windows, so no result can come from a difference in size or
// place.
NativeWindowInfo MakeWindow(uint32_t id, std::optional<pid_t> owner, std::optional<std::string> title,
                            int layer = 0, bool isActive = true) {
  NativeWindowInfo window;
  window.windowId = id;
  window.owningProcessIdQ = owner;
  window.titleQ = std::move(title);
  window.windowLayer = layer;
  window.isActive = isActive;
  window.frame = NativeRect{0, 0, 800, 600};
  return window;
}

// Order and duplicates are kept, so comparing the result with ElementsAre also checks the order in
// which windows come out.
std::vector<uint32_t> WindowIds(const std::vector<NativeWindowInfo>& windows) {
  std::vector<uint32_t> ids;
  for (const auto& window : windows) ids.push_back(window.windowId);
  return ids;
}

TEST(GuiStreamerContentTest, EditorWindowsAreOwnedShownTitledAndNotModal) {
  NativeShareableContent content;
  // The editor is listed second, so it has to be found by its process id and not by its position.
  content.applications = {{kOther}, {kEditor}};
  // Each rejected window breaks a single rule, so a rule that stops working shows up as one extra
  // id in the result. Windows 1, 9 and 10 break none.
  content.windows = {
      MakeWindow(1, kEditor, "Avid Media Composer - Project"),
      MakeWindow(2, kOther, "Avid Media Composer - Impostor"),           // another process
      MakeWindow(3, std::nullopt, "Avid Media Composer - Unproven"),     // owner not proven
      MakeWindow(4, kEditor, "Avid Media Composer - Hidden", 0, false),  // minimised or hidden
      MakeWindow(5, kEditor, "avid media composer - Case"),              // prefix is case-sensitive
      MakeWindow(6, kEditor, "Bin: Avid Media Composer"),                // prefix, not substring
      MakeWindow(7, kEditor, "Avid Media Composer - Save?", kModalWindowLayer),
      MakeWindow(8, kEditor, std::nullopt),                              // no title at all
      MakeWindow(9, kEditor, "Avid Media Composer - Palette", 3),        // kept: only 8 is left out
      MakeWindow(10, kEditor, "Avid Media Composer"),                    // the prefix alone
  };
  content.displays = {std::make_shared<Tamsel::NativeScreen>(nullptr, "Main", 1, 63)};

  ShareableContent shareable = BuildShareableContent(content, kEditor);

  // This has to be an ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(shareable.hostApplicationQ);
  EXPECT_EQ(shareable.hostApplicationQ->processId, kEditor);
  // The listing order must survive the filtering, since the project window is later picked as the
  // first match. Window 9 stays here although its layer, 3, rules it out as project window in that
  // later step.
  EXPECT_THAT(WindowIds(shareable.hostWindows), ElementsAre(1, 9, 10));
  // Screens are held by shared pointer and compare by address, so this demands the very same
  // objects and not equal copies.
  EXPECT_EQ(shareable.displays, content.displays);
}

TEST(GuiStreamerContentTest, NoEditorAmongTheApplicationsGivesNoWindows) {
  NativeShareableContent content;
  content.applications = {{kOther}};
  // A window that claims the editor but whose process is not listed as an application.
  content.windows = {MakeWindow(1, kEditor, "Avid Media Composer - Project")};
  ShareableContent shareable = BuildShareableContent(content, kEditor);
  EXPECT_FALSE(shareable.hostApplicationQ);
  EXPECT_TRUE(shareable.hostWindows.empty());
}

// The host windows are set directly and don't pass through BuildShareableContent, so the cases can
// hold windows it would have left out, such as untitled ones. ResolveContentFilter has to apply
// its own title and layer rules.
TEST(GuiStreamerContentTest, ProjectWindowIsTheFirstTitledWindowOnTheOrdinaryLayer) {
  struct Case {
    const char* name;
    std::vector<NativeWindowInfo> hostWindows;
    std::optional<uint32_t> expected;
  };
  // With two suitable windows the first listed wins, giving 1. When window 1 sits on layer 3 or
  // has an empty title, the search goes on and gives 2. An absent title and an empty one count the
  // same.
  const Case cases[] = {
      {"first of two", {MakeWindow(1, kEditor, "Avid Media Composer a"), MakeWindow(2, kEditor, "Avid Media Composer b")}, 1},
      {"floating panel skipped", {MakeWindow(1, kEditor, "Avid Media Composer a", 3), MakeWindow(2, kEditor, "Avid Media Composer b")}, 2},
      {"empty title skipped", {MakeWindow(1, kEditor, ""), MakeWindow(2, kEditor, "Avid Media Composer b")}, 2},
      {"only panels", {MakeWindow(1, kEditor, "Avid Media Composer a", 3)}, std::nullopt},
      {"only untitled", {MakeWindow(1, kEditor, std::nullopt), MakeWindow(2, kEditor, "")}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    ShareableContent shareable;
    shareable.hostWindows = testCase.hostWindows;
    std::vector<uint32_t> lookedUp;
    // The lookup records the ids it is asked for and returns null each time. A resolution must
    // therefore not depend on a native window object being found.
    ResolvedContentFilter resolved = ResolveContentFilter(shareable, UserContentFilter{}, [&](uint32_t id) {
      lookedUp.push_back(id);
      return NativeWindowSp();
    });
    // The kind is filled in even when no window qualifies, so a failed resolution still says what
    // was looked for.
    EXPECT_EQ(resolved.kind, kContentFilterKindProjectWindow);
    EXPECT_EQ(resolved.projectWindow_windowIdQ, testCase.expected);
    // The id and the window description must be set together or both be left empty.
    EXPECT_EQ(resolved.projectWindow_nativeScWindowQ.has_value(), testCase.expected.has_value());
    // The lookup runs once, for the chosen window, and not for those passed over: "floating panel
    // skipped" must record {2}, not {1, 2}. With nothing chosen it must not run.
    EXPECT_EQ(lookedUp, testCase.expected ? std::vector<uint32_t>{*testCase.expected} : std::vector<uint32_t>{});
    // A native filter exists exactly when a window id was resolved. The null from the lookup above
    // does not prevent it.
    auto filterQ = MakeNativeContentFilterQ(resolved);
    EXPECT_EQ(filterQ.has_value(), testCase.expected.has_value());
    if (filterQ) {
      EXPECT_EQ(filterQ->windowId, *testCase.expected);
    }
  }
}

TEST(GuiStreamerContentTest, OtherUserFilterKindsResolveToNothing) {
  ShareableContent shareable;
  shareable.hostWindows = {MakeWindow(1, kEditor, "Avid Media Composer a")};
  // Window 1 would be picked under the default kind, as the test above shows, so the empty result
  // can only come from the kind being 1.
  ResolvedContentFilter resolved = ResolveContentFilter(shareable, UserContentFilter{1}, [](uint32_t) {
    return NativeWindowSp();
  });
  EXPECT_FALSE(resolved.projectWindow_windowIdQ);
  EXPECT_FALSE(MakeNativeContentFilterQ(resolved));
}

// Equality tells whether a new resolution means a different capture target. It must ignore the
// window description, which can differ between two listings of the same window.
TEST(GuiStreamerContentTest, ResolutionsAreEqualByKindAndWindowId) {
  ResolvedContentFilter none;
  ResolvedContentFilter first;
  first.projectWindow_windowIdQ = 1;
  ResolvedContentFilter firstAgain;
  firstAgain.projectWindow_windowIdQ = 1;
  // Only this side carries a description, so the comparison with the first one fails if the
  // description is ever taken into account.
  firstAgain.projectWindow_nativeScWindowQ = MakeWindow(1, kEditor, "other object, same window");
  ResolvedContentFilter second;
  second.projectWindow_windowIdQ = 2;
  ResolvedContentFilter otherKind;
  // This one has no window id either, so it differs from the empty resolution by its kind alone.
  otherKind.kind = 1;
  EXPECT_TRUE(none == ResolvedContentFilter{});
  EXPECT_TRUE(first == firstAgain);
  EXPECT_FALSE(first == second);
  EXPECT_FALSE(first == none);
  EXPECT_FALSE(none == otherKind);
}

TEST(GuiStreamerStreamConfigTest, WindowIsFittedIntoThePictureAndCentred) {
  struct Case {
    double width;
    double height;
    std::optional<NativeRect> expected;
  };
  // For 1280x1024 the scale is the smaller of 1080/1024 and 1920/1280, about 1.055, giving
  // 1350x1080 at x = (1920 - 1350) / 2 = 285. 2000x500 is too wide, so it is divided by 2000/1920,
  // giving 1920x480 at y = 300. The 1 pixel cases give none because the limit is exclusive; 1.5
  // pixels already pass it.
  const Case cases[] = {
      {1920, 1080, NativeRect{0, 0, 1920, 1080}},
      {960, 1080, NativeRect{480, 0, 960, 1080}},
      {1000, 500, NativeRect{0, 60, 1920, 960}},
      {2000, 500, NativeRect{0, 300, 1920, 480}},
      {3840, 2160, NativeRect{0, 0, 1920, 1080}},
      {1280, 1024, NativeRect{285, 0, 1350, 1080}},
      // Halves go away from zero: (1920 - 1919) / 2 = 0.5 gives 1, not 0.
      {1919, 1080, NativeRect{1, 0, 1919, 1080}},
      {1.5, 1.5, NativeRect{420, 0, 1080, 1080}},
      {1, 500, std::nullopt},
      {500, 1, std::nullopt},
      {0, 0, std::nullopt},
  };
  for (const Case& testCase : cases) {
    // The cases have no names, so the size identifies the one that failed.
    SCOPED_TRACE(testing::Message() << testCase.width << "x" << testCase.height);
    EXPECT_EQ(MakeDestinationRectQ(testCase.width, testCase.height), testCase.expected);
  }
}

// A window with a frame and nothing else of interest, so that a stream configuration can be made
// without an X server. The configuration reads only the frame; the other answers are there because
// the interface demands them.
class FixedWindow final : public NativeWindow {
 public:
  explicit FixedWindow(NativeRect frame) : _frame(frame) {}
  uint32_t GetWindowId() const override { return 1; }
  bool IsVisible() const override { return true; }
  bool IsGone() const override { return false; }
  NativeRect GetFrame() const override { return _frame; }
  NativeScreenSp GetScreenQ() const override { return nullptr; }

 private:
  NativeRect _frame;
};

TEST(GuiStreamerStreamConfigTest, ConfigurationCarriesTheFrameDurationAndTheWindowsPlace) {
  // The frame starts at 100,100 so that a screen position leaking into the destination rectangle
  // would be noticed. Only the size counts: 1000x500 scales by 1.92 to 1920x960, which leaves 60
  // rows above and below.
  FixedWindow window(NativeRect{100, 100, 1000, 500});
  NativeStreamConfig config = CreateNativeStreamConfig(1001, 30000, &window);
  EXPECT_EQ(config.frameIntervalValue, 1001);
  EXPECT_EQ(config.frameIntervalTimescale, 30000);
  EXPECT_EQ(config.width, 1920);
  EXPECT_EQ(config.height, 1080);
  EXPECT_EQ(config.destinationRectQ, (NativeRect{0, 60, 1920, 960}));
  // Without a window there is no size to fit, so the rectangle stays empty instead of defaulting
  // to the whole picture.
  EXPECT_FALSE(CreateNativeStreamConfig(1, 30, nullptr).destinationRectQ);
}

// The numbers are pinned as literals, so reordering the enumerators or inserting one without an
// explicit value fails here. Only the first content request and the start of capture count as
// likely permission problems; a later content request that fails does not.
TEST(GuiStreamerErrorKindTest, NumbersAndPrivacyMeaningAreFixed) {
  struct Case {
    ErrorKind kind;
    int number;
    bool isPrivacy;
  };
  const Case cases[] = {
      {ErrorKind::FirstContentRequestFailed, 0, true}, {ErrorKind::ContentRequestFailed, 1, false},
      {ErrorKind::ProjectWindowNotFound, 4, false},    {ErrorKind::AddStreamOutputFailed, 5, false},
      {ErrorKind::StartCaptureFailed, 6, true},        {ErrorKind::StopCaptureFailed, 7, false},
      {ErrorKind::UpdateContentFilterFailed, 8, false}, {ErrorKind::UpdateConfigurationFailed, 9, false},
      {ErrorKind::StreamStoppedWithError, 10, false},  {ErrorKind::SampleBufferFailed, 11, false},
      {ErrorKind::DisplayUnreachable, 12, false},
  };
  for (const Case& testCase : cases) {
    EXPECT_EQ(static_cast<int>(testCase.kind), testCase.number);
    EXPECT_EQ(IsErrorKindLikelyDueToPrivacyPermissions(testCase.kind), testCase.isPrivacy) << testCase.number;
  }
  // An enum class can hold any value of its underlying type, so 2 and 3 are valid arguments
  // although the table names no kind for them. They must give false.
  EXPECT_FALSE(IsErrorKindLikelyDueToPrivacyPermissions(static_cast<ErrorKind>(2)));
  EXPECT_FALSE(IsErrorKindLikelyDueToPrivacyPermissions(static_cast<ErrorKind>(3)));
}

// A missing error and an error with an empty description can't be told apart in the result, so
// callers must not use the empty string to conclude that nothing failed.
TEST(GuiStreamerErrorKindTest, ErrorMessageIsTheDescriptionOrEmpty) {
  EXPECT_EQ(MakeErrorMessageQeFromNativeErrorQ(NativeError{"The window was closed"}), "The window was closed");
  EXPECT_EQ(MakeErrorMessageQeFromNativeErrorQ(std::nullopt), "");
}

TEST(GuiStreamerCaptureNeedTest, SendroStreamsNeverDependOnCapture) {
  using U = UserStreamingMode;
  using E = EffectiveStreamingMode;
  struct Case {
    U user;
    E effective;
    bool isClockRunning;
    bool expected;
  };
  // A user choice of Gui needs capture and one of Sendro does not, whatever the clock does. Under
  // Automatic the answer is no only when the effective mode is Sendro and the clock runs; with the
  // clock stopped, capture has to be ready already.
  const Case cases[] = {
      {U::Gui, E::Gui, true, true},
      {U::Gui, E::Gui, false, true},
      {U::Sendro, E::Sendro, false, false},
      {U::Sendro, E::Sendro, true, false},
      // Automatic: the window is streamed, or will be once the switch delay after a stop passes.
      {U::Automatic, E::Gui, false, true},
      {U::Automatic, E::Sendro, false, true},
      {U::Automatic, E::Gui, true, true},
      {U::Automatic, E::Sendro, true, false},
  };
  for (const Case& testCase : cases) {
    EXPECT_EQ(IsCaptureNeededForStreaming(testCase.user, testCase.effective, testCase.isClockRunning),
              testCase.expected)
        << static_cast<int>(testCase.user) << " " << static_cast<int>(testCase.effective) << " "
        << testCase.isClockRunning;
  }
}

// A window image of `width` x `height` with every pixel `bgrx` (the fourth byte is 0, as X gives it).
std::vector<uint8_t> MakeWindowPixels(int width, int height, uint32_t bgrx) {
  // The width is widened before multiplying, so the byte count is computed in size_t and not in
  // int.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  // memcpy writes the value in the machine's byte order: on a little-endian machine 0x00336699 is
  // stored as the bytes 99 66 33 00, which is B, G, R, X.
  for (size_t i = 0; i < pixels.size(); i += 4) std::memcpy(&pixels[i], &bgrx, 4);
  return pixels;
}

// The picture as a frame gets it: composed, then copied opaque with rows one after another.
class ComposedPicture {
 public:
  // The pixels are copied out within the constructor, so neither the window buffer, often a
  // temporary, nor the composer's own picture has to stay unchanged afterwards.
  ComposedPicture(PictureComposer& composer, const std::vector<uint8_t>& window, int width, int height,
                  const std::optional<NativeRect>& rect) {
    BgraImage picture = composer.Compose(BgraImage{window.data(), static_cast<size_t>(width) * 4, width, height}, rect);
    _width = picture.width;
    // The copy writes rows without padding, so the buffer must hold exactly width * height * 4
    // bytes before it starts.
    _pixels.resize(static_cast<size_t>(picture.width) * picture.height * 4);
    CopyBgraPictureOpaque(picture, _pixels.data());
  }
  // The coordinates are not checked and must lie inside the picture. On a little-endian machine
  // the result reads as 0xAARRGGBB.
  uint32_t At(int x, int y) const {
    uint32_t pixel;
    std::memcpy(&pixel, &_pixels[(static_cast<size_t>(y) * _width + x) * 4], 4);
    return pixel;
  }

 private:
  int _width = 0;
  std::vector<uint8_t> _pixels;
};

TEST(GuiStreamerComposeTest, WindowLandsInItsRectangleOpaqueWithBlackBars) {
  struct Case {
    const char* name;
    int width;
    int height;
    std::optional<NativeRect> rect;
    NativeRect expectedWindowArea;
  };
  // The composer takes the rectangle as given and does not keep the aspect itself: without one, a
  // 4x4 window is stretched over all of 16x9. In the last case the rectangle starts at 8,4 and
  // runs past the edges, so 16 - 8 = 8 columns and 9 - 4 = 5 rows remain.
  const Case cases[] = {
      {"fits exactly", 16, 9, NativeRect{0, 0, 16, 9}, {0, 0, 16, 9}},
      {"fits exactly, no rectangle", 16, 9, std::nullopt, {0, 0, 16, 9}},
      {"pillarbox, unscaled", 8, 9, NativeRect{4, 0, 8, 9}, {4, 0, 8, 9}},
      {"letterbox, scaled up", 8, 2, NativeRect{0, 3, 16, 4}, {0, 3, 16, 4}},
      {"scaled down", 32, 18, NativeRect{0, 0, 16, 9}, {0, 0, 16, 9}},
      {"no rectangle: whole picture", 4, 4, std::nullopt, {0, 0, 16, 9}},
      {"rectangle beyond the picture is cut", 16, 9, NativeRect{8, 4, 16, 9}, {8, 4, 8, 5}},
  };
  constexpr uint32_t kWindowColour = 0x00336699;  // B 0x99, G 0x66, R 0x33, X 0
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Each case gets its own composer, so pixels or bars left by an earlier case can't make a
    // later one pass.
    PictureComposer composer(16, 9);
    ComposedPicture picture(composer, MakeWindowPixels(testCase.width, testCase.height, kWindowColour),
                            testCase.width, testCase.height, testCase.rect);
    const NativeRect& area = testCase.expectedWindowArea;
    for (int y = 0; y < 9; ++y) {
      for (int x = 0; x < 16; ++x) {
        // The right and bottom edges are exclusive: an area at x = 4 with width 8 covers columns 4
        // to 11.
        bool inside = x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height;
        uint32_t pixel = picture.At(x, y);
        if (!inside) {
          // Bars must be opaque black and not just zero, so the alpha byte is part of the
          // comparison.
          ASSERT_EQ(pixel, 0xFF000000u) << x << "," << y;
          continue;
        }
        // Opaque; scaled pixels may come out a level darker (libyuv's bilinear filter weighs with
        // 7 bits), unscaled ones are exact.
        ASSERT_EQ(pixel >> 24, 0xFFu) << x << "," << y;
        // The shifts select blue, green and red. Alpha is checked exactly above and gets no
        // tolerance.
        for (int shift : {0, 8, 16}) {
          int channel = static_cast<int>((pixel >> shift) & 0xFF);
          int expected = static_cast<int>((kWindowColour >> shift) & 0xFF);
          // Equal widths stand for "not scaled", which holds because the cases in the table with
          // equal widths have equal heights too. The cut case, 16 against 8, falls under the
          // tolerance of 2 although nothing is scaled there.
          ASSERT_NEAR(channel, expected, testCase.width == area.width ? 0 : 2) << x << "," << y;
        }
      }
    }
  }
}

TEST(GuiStreamerComposeTest, BarsFollowAChangeOfRectangle) {
  PictureComposer composer(16, 9);
  // The result is dropped. The call is made for what it leaves in the composer: white in rows 0 to
  // 7 across the full width, which the next call has to clear beside its own rectangle.
  ComposedPicture(composer, MakeWindowPixels(16, 8, 0x00FFFFFF), 16, 8, NativeRect{0, 0, 16, 8});
  ComposedPicture narrow(composer, MakeWindowPixels(8, 9, 0x00FFFFFF), 8, 9, NativeRect{4, 0, 8, 9});
  // What the wide window left beside the narrow one is black again.
  EXPECT_EQ(narrow.At(0, 0), 0xFF000000u);
  // Row 7 is the last row the wide window painted, and column 15 lies right of the narrow window,
  // which covers columns 4 to 11.
  EXPECT_EQ(narrow.At(15, 7), 0xFF000000u);
  EXPECT_EQ(narrow.At(4, 0), 0xFFFFFFFFu);
}

TEST(GuiStreamerComposeTest, PaddedWindowRowsAreReadByTheirStride) {
  // Rows of 6 pixels' room holding 5 pixels (one more than a group of four): the padding never
  // shows, the odd pixel is made opaque too.
  std::vector<uint8_t> pixels = MakeWindowPixels(6, 2, 0x00FF0000);
  // Only three bytes of each visible pixel are set, and the fourth stays 0, so the opaque result
  // must come from the copy. The sixth pixel of each row keeps its red and serves as the marker
  // for padding.
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 5; ++x) std::memset(&pixels[(y * 6 + x) * 4], 0x11, 3);
  }
  PictureComposer composer(5, 2);
  // The stride is 24 bytes while a row of 5 pixels takes 20. A composer that used the width
  // instead would start the second row at the red padding pixel.
  BgraImage picture = composer.Compose(BgraImage{pixels.data(), 6 * 4, 5, 2}, std::nullopt);
  std::vector<uint8_t> copy(5 * 2 * 4);
  CopyBgraPictureOpaque(picture, copy.data());
  for (size_t offset = 0; offset < copy.size(); offset += 4) {
    uint32_t pixel;
    std::memcpy(&pixel, &copy[offset], 4);
    // The printed number is the pixel's index in the copy: 0 to 4 are the first row, 5 to 9 the
    // second.
    EXPECT_EQ(pixel, 0xFF111111u) << offset / 4;
  }
}

TEST(GuiStreamerX11RulesTest, WindowLayersFromTypeAndState) {
  X11Atoms atoms;
  xcb_atom_t next = 100;
  // The layer rules only compare atoms, so any distinct values will do. These run from 100 to 112
  // and stay clear of the 999 used below.
  for (xcb_atom_t* atom : {&atoms.netWmStateHidden, &atoms.netWmStateModal, &atoms.netWmWindowTypeDesktop,
                           &atoms.netWmWindowTypeDock, &atoms.netWmWindowTypeDialog, &atoms.netWmWindowTypeUtility,
                           &atoms.netWmWindowTypeToolbar, &atoms.netWmWindowTypeMenu,
                           &atoms.netWmWindowTypeDropdownMenu, &atoms.netWmWindowTypePopupMenu,
                           &atoms.netWmWindowTypeTooltip, &atoms.netWmWindowTypeNotification,
                           &atoms.netWmWindowTypeCombo}) {
    *atom = next++;
  }
  const xcb_atom_t kNormal = 999;  // a type we do not know, like _NET_WM_WINDOW_TYPE_NORMAL
  struct Case {
    const char* name;
    std::vector<xcb_atom_t> types;
    std::vector<xcb_atom_t> states;
    bool isTransient;
    bool isOverrideRedirect;
    int expected;
  };
  // A dialog counts as modal only when it belongs to another window or carries the modal state.
  // Types are tried in order and unknown ones are passed over, so "unknown, then utility" still
  // gives 3. Being hidden doesn't change the layer, and override-redirect gives 101 even without a
  // type.
  const Case cases[] = {
      {"untyped", {}, {}, false, false, 0},
      {"normal", {kNormal}, {}, false, false, 0},
      {"normal, hidden", {kNormal}, {atoms.netWmStateHidden}, false, false, 0},
      {"dialog on its own", {atoms.netWmWindowTypeDialog}, {}, false, false, 0},
      {"dialog for a window", {atoms.netWmWindowTypeDialog}, {}, true, false, kModalWindowLayer},
      {"modal dialog", {atoms.netWmWindowTypeDialog}, {atoms.netWmStateModal}, false, false, kModalWindowLayer},
      {"modal, untyped", {}, {atoms.netWmStateModal}, false, false, kModalWindowLayer},
      {"utility", {atoms.netWmWindowTypeUtility}, {}, false, false, 3},
      {"toolbar, then normal", {atoms.netWmWindowTypeToolbar, kNormal}, {}, false, false, 3},
      {"unknown, then utility", {kNormal, atoms.netWmWindowTypeUtility}, {}, false, false, 3},
      {"dock", {atoms.netWmWindowTypeDock}, {}, false, false, 20},
      {"popup menu", {atoms.netWmWindowTypePopupMenu}, {}, false, false, 101},
      {"tooltip", {atoms.netWmWindowTypeTooltip}, {}, false, false, 101},
      {"override-redirect", {}, {}, false, true, 101},
  };
  for (const Case& testCase : cases) {
    EXPECT_EQ(MakeWindowLayer(atoms, testCase.types, testCase.states, testCase.isTransient, testCase.isOverrideRedirect),
              testCase.expected)
        << testCase.name;
  }
}

TEST(GuiStreamerX11RulesTest, ScreenOfAWindowIsTheMonitorShowingMostOfIt) {
  // The two monitors stand side by side: the first covers x from 0 to 1919, the second from 1920
  // to 3199.
  std::vector<NativeRect> screens = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  using Index = std::optional<size_t>;
  EXPECT_EQ(FindLargestOverlapQ(screens, {100, 100, 800, 600}), Index(0));
  // Columns 1800 to 2599 put 120 on the first monitor and 680 on the second. In the next case,
  // 1500 to 2299, it is 420 against 380, so the first wins.
  EXPECT_EQ(FindLargestOverlapQ(screens, {1800, 0, 800, 600}), Index(1));  // more of it on the second
  EXPECT_EQ(FindLargestOverlapQ(screens, {1500, 0, 800, 600}), Index(0));  // more of it on the first
  // A window partly off the top left still shows 400x300 of itself on the first monitor, so
  // negative origins must not spoil the overlap.
  EXPECT_EQ(FindLargestOverlapQ(screens, {-400, -300, 800, 600}), Index(0));
  EXPECT_EQ(FindLargestOverlapQ(screens, {5000, 5000, 800, 600}), std::nullopt);
  // An empty window overlaps nothing, even at a position inside a monitor. An overlap of zero area
  // must not count as a match.
  EXPECT_EQ(FindLargestOverlapQ(screens, {0, 0, 0, 0}), std::nullopt);
  EXPECT_EQ(FindLargestOverlapQ({}, {0, 0, 800, 600}), std::nullopt);
  // A display that is gone (no frame) shows nothing.
  EXPECT_FALSE(FindScreenOfFrame({std::make_shared<Tamsel::NativeScreen>(nullptr, "Gone", 1, 63)}, {0, 0, 800, 600}));
}

}  // namespace
}  // namespace Tamsel::GuiStreamer
