# Draws the picture that is streamed while the editor's video is unavailable: 1920x1080 raw BGRA
# (8294400 bytes, no header), white text on opaque black.
#
#   cmake -DGST_LAUNCH=<gst-launch-1.0> -DOUTPUT=<file> -P MakeVideoUnavailablePicture.cmake
set(partial "${OUTPUT}.partial")
file(REMOVE "${partial}")
execute_process(
  COMMAND "${GST_LAUNCH}" -q
    videotestsrc num-buffers=1 pattern=black
    ! video/x-raw,format=BGRA,width=1920,height=1080
    ! textoverlay "text=Video Unavailable" "font-desc=Sans 72" auto-resize=false
        valignment=center halignment=center shaded-background=false
    ! video/x-raw,format=BGRA,width=1920,height=1080
    ! filesink "location=${partial}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gst-launch-1.0 could not draw the video-unavailable picture (${result})")
endif()
file(SIZE "${partial}" size)
if(NOT size EQUAL 8294400)
  message(FATAL_ERROR "the video-unavailable picture has ${size} bytes instead of 8294400")
endif()
file(RENAME "${partial}" "${OUTPUT}")
