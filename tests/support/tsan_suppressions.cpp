// Linked into every test binary of a ThreadSanitizer build. OpenCV's image
// codecs are built without it: GDAL, which they load, takes its own mutexes
// in both orders while OpenCV's JPEG encoder first runs, and the encoder's
// buffers are handed between threads by code the sanitizer cannot see.
// Neither is the project's code, so neither is reported.
extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libgdal.so\n"
         "race:libopencv_imgcodecs.so\n";
}
