#include "Settings/MappedPagesGstAllocator.h"

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Support/MappedMemory.h"
#include "Support/PictureAddresses.h"

namespace Tamsel {
namespace {

using namespace std::chrono_literals;

class MappedPagesGstAllocatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// The address of a written byte in the middle of the buffer, which must be writable to its end.
const void* WriteAndGetMiddle(GstBuffer* buffer) {
  GstMapInfo map;
  EXPECT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_WRITE));
  map.data[map.size - 1] = 1;
  const void* middle = map.data + map.size / 2;
  gst_buffer_unmap(buffer, &map);
  return middle;
}

// A converter's pool of 1080p NV12 pictures, and a single block of that size: through malloc, the
// first freed raised the allocator's threshold for blocks mapped on their own, and every later one
// stayed in the heap of the thread that made it once freed. Small blocks are system memory.
TEST_F(MappedPagesGstAllocatorTest, LargeBlocksGoBackToTheSystemWhenGStreamerFreesThem) {
  GstAllocator* allocator = GetMappedPagesGstAllocator();
  constexpr guint kPictureBytes = 1920 * 1080 * 3 / 2;
  for (int round = 0; round < 3; ++round) {
    GstBuffer* single = gst_buffer_new_allocate(allocator, kPictureBytes, nullptr);
    const void* singleMiddle = WriteAndGetMiddle(single);
    gst_buffer_unref(single);
    EXPECT_FALSE(Testing::IsPageMapped(singleMiddle)) << "round " << round;

    GstBufferPool* pool = gst_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, nullptr, kPictureBytes, 2, 0);
    gst_buffer_pool_config_set_allocator(config, allocator, nullptr);
    ASSERT_TRUE(gst_buffer_pool_set_config(pool, config));
    ASSERT_TRUE(gst_buffer_pool_set_active(pool, TRUE));
    std::vector<GstBuffer*> pictures(3);
    std::vector<const void*> middles;
    for (GstBuffer*& picture : pictures) {
      ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &picture, nullptr), GST_FLOW_OK);
      middles.push_back(WriteAndGetMiddle(picture));
    }
    for (GstBuffer* picture : pictures) gst_buffer_unref(picture);
    gst_buffer_pool_set_active(pool, FALSE);
    gst_object_unref(pool);
    for (const void* middle : middles) EXPECT_FALSE(Testing::IsPageMapped(middle)) << "round " << round;
  }

  GstBuffer* small = gst_buffer_new_allocate(allocator, 4096, nullptr);
  EXPECT_TRUE(gst_memory_is_type(gst_buffer_peek_memory(small, 0), GST_ALLOCATOR_SYSMEM));
  WriteAndGetMiddle(small);
  gst_buffer_unref(small);
}

// Answers the allocation queries that reach `pad` without naming a pool or an allocator, as the H.264
// encoder does (a fakesink would refuse them).
void AnswerAllocationQueriesAsAnEncoder(GstPad* pad) {
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer) {
        GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
        if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION) return GST_PAD_PROBE_OK;
        gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
        return GST_PAD_PROBE_HANDLED;
      },
      nullptr, nullptr);
}

// Where the pictures that a converter of 1080p BGRA into NV12 made started, and their sizes.
std::vector<Testing::PictureAddresses::Picture> ConvertPictures(const char* downstream, bool isGivenMappedPages) {
  const std::string description =
      std::string("videotestsrc num-buffers=4 ! video/x-raw,format=BGRA,width=1920,height=1080 ! "
                  "videoconvertscale name=convert ! video/x-raw,format=NV12,width=1920,height=1080 ! ") +
      downstream + " ! fakesink name=sink";
  GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
  EXPECT_NE(pipeline, nullptr);
  if (!pipeline) return {};
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
  AnswerAllocationQueriesAsAnEncoder(sinkPad);
  GstElement* converter = gst_bin_get_by_name(GST_BIN(pipeline), "convert");
  if (isGivenMappedPages) AllocateOutputInMappedPages(converter);
  Testing::PictureAddresses pictures(converter);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, 20 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  EXPECT_TRUE(message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS);
  if (message) gst_message_unref(message);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  // Every picture went by before the end of the stream.
  auto converted = pictures.WaitFor(0, 0ms);
  for (GstObject* object :
       {GST_OBJECT(bus), GST_OBJECT(converter), GST_OBJECT(sinkPad), GST_OBJECT(sink), GST_OBJECT(pipeline)}) {
    gst_object_unref(object);
  }
  return converted;
}

struct ConversionCase {
  const char* name;
  const char* downstream;
  bool isGivenMappedPages;
};

// An element given the allocator takes it through the query for its pool, whether downstream
// proposes a pool of its own (a converter that scales) or none (the encoder); one that is not given
// it keeps what downstream offers, the process's default.
TEST_F(MappedPagesGstAllocatorTest, AnElementAllocatesItsOutputInMappedPagesOnlyWhenGivenThem) {
  const ConversionCase kCases[] = {
      {"given, to an encoder", "identity", true},
      {"given, to a converter that scales", "videoconvertscale ! video/x-raw,width=960,height=540", true},
      {"not given", "identity", false},
  };
  for (const ConversionCase& conversionCase : kCases) {
    SCOPED_TRACE(conversionCase.name);
    auto pictures = ConvertPictures(conversionCase.downstream, conversionCase.isGivenMappedPages);
    ASSERT_EQ(pictures.size(), 4u);
    for (const auto& [data, size] : pictures) {
      EXPECT_EQ(size, 1920u * 1080 * 3 / 2);
      EXPECT_EQ(Testing::IsPageStart(data), conversionCase.isGivenMappedPages);
    }
  }
}

}  // namespace
}  // namespace Tamsel
