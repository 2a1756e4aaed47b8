// A stand-in for the AviSynth library, built as a shared library for the AviSynth reader's tests: synthetic clips and scripted errors (see tests/unit/input_extra/fake_avisynth_control.h).
//
// Built in three forms: the classic interface (frames read through the
// AVS_VideoFrame fields); FAKE_AVS_PLUS, a newer library that exports the
// frame accessors, lacks the two optional entry points and fills the frame
// fields with wrong values; FAKE_AVS_BROKEN, a library without avs_invoke.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "input/avs_api.h"
#include "tests/unit/input_extra/fake_avisynth_control.h"

// Plays the library's side of the AviSynth C interface with clips that exist only in memory. A
// text file of directives becomes a FakeClip, avs_invoke returns it in a value or derives a
// further clip from it, avs_take_clip turns the value into a handle, and frames are generated from
// that handle on request. Scripted failures are stored with the clip and strike when the matching
// function or frame is asked for. Clips are reference-counted, and counters of live objects
// together with a text log of calls let a test check what was called and what was released.
#define EXPORT extern "C" __attribute__((visibility("default")))

// What a file's directives ask for beyond the clip's format. new_clip copies it into derived
// clips, so a frame error written in the file still strikes after a Weave or a conversion.
struct Script {
  int novideo = 0;
  std::string result;  // "", "int", "string"
  std::string import_error;
  int has_mtmode = 0;
  int mtmode = 0;
  int weave_error = 0;
  int convert_error = 0;
  std::string coloryuv_error;
  // Compared with the requested frame number; -1 matches none of a clip's frames, which count from
  // 0.
  int frame_error_at = -1;
  std::string frame_error;
  int null_frame_at = -1;
};

// Starts with one reference, which belongs to the value that clip_value wraps around it. Each
// handle adds another, and unref deletes the clip when the last one goes.
struct FakeClip {
  int refs = 1;
  AVS_VideoInfo vi = {};
  // Goes up by one with each derived clip and is passed to fake_avs_sample: a file with tag=10
  // that is woven and then converted yields frames made with tag 12.
  int tag = 0;
  Script script;
  std::string error;  // of the last avs_get_frame
};

// A handle holds one reference to its clip. It is a separate object so that handles can be counted
// apart from clips.
struct AVS_Clip {
  FakeClip *clip;
};

struct AVS_ScriptEnvironment {
  // Deletion only sets this mark; the object itself stays in envs, along with the strings it
  // handed out.
  int deleted = 0;
  std::string error;
  std::string version = "2.6";
  std::vector<std::pair<std::string, int>> sources;  // name, opens the file
  int has_mtmode = 0;                                // of the last script imported
  int mtmode = 0;
  // A deque does not move its elements when one is added at the end. A vector would, and pointers
  // to short texts stored inside the string objects would then dangle.
  std::deque<std::string> strings;                  // texts handed out stay valid
  const char *save(const std::string &s) {
    strings.push_back(s);
    return strings.back().c_str();
  }
};

// A frame together with the memory it points into. offset and pitch hold the true layout, indexed
// Y, U, V, whatever order the planes are stored in.
struct FrameBox {
  AVS_VideoFrame frame;
  AVS_VideoFrameBuffer vfb;
  std::vector<uint8_t> data;
  int offset[3], pitch[3];
};

namespace {

std::string calls;
int live_clips, live_handles, live_frames;
// Leads from the frame pointer a caller holds back to its box. Lookup uses at, which throws for a
// pointer that is not a live frame.
std::map<const AVS_VideoFrame *, FrameBox *> boxes;
// Environments stay reachable here even when the library has no delete
// entry point.
std::vector<std::unique_ptr<AVS_ScriptEnvironment>> envs;

void unref(FakeClip *c) {
  if (--c->refs == 0) {
    delete c;
    live_clips--;
  }
}

// Hands the caller's reference over to the value without adding one, so a new clip is freed by a
// single avs_release_value unless a handle was taken.
AVS_Value clip_value(FakeClip *c) {
  AVS_Value v = avs_value_void();
  v.type = 'c';
  v.d.clip = c;
  return v;
}

// The text is saved in the environment, so the value stays readable after the caller's string is
// gone and needs no freeing.
AVS_Value error_value(AVS_ScriptEnvironment *env, const std::string &text) {
  AVS_Value v = avs_value_void();
  v.type = 'e';
  v.d.string = env->save(text);
  return v;
}

FakeClip *new_clip(const FakeClip *from) {
  FakeClip *c = new FakeClip;
  live_clips++;
  if (from) {
    c->vi = from->vi;
    c->tag = from->tag + 1;
    c->script = from->script;
  }
  return c;
}

int pixel_type(const std::string &name) {
  if (name == "YV12") return AVS_CS_YV12;
  if (name == "I420") return AVS_CS_I420;
  if (name == "YV16") return AVS_CS_YV16;
  if (name == "YV24") return AVS_CS_YV24;
  if (name == "RGB24") return AVS_CS_BGR24;
  if (name == "RGB32") return AVS_CS_BGR32;
  if (name == "YUY2") return AVS_CS_YUY2;
  if (name == "Y8") return AVS_CS_Y8;
  return AVS_CS_UNKNOWN;
}

// Takes the remainder of the line without leading blanks or the line end. A directive with nothing
// after it gives an empty text, which for import_error and coloryuv_error means no error.
std::string rest_of(std::istringstream &in) {
  std::string text;
  std::getline(in >> std::ws, text);
  return text;
}

// Reads the directives of a script or source file into a new clip.
FakeClip *load(const char *filename) {
  // These defaults hold for whatever the directives leave out, and for a file that cannot be
  // opened: 3 YV12 frames of 16x8 at 25/1.
  FakeClip *c = new_clip(nullptr);
  c->vi.width = 16;
  c->vi.height = 8;
  c->vi.num_frames = 3;
  c->vi.fps_numerator = 25;
  c->vi.fps_denominator = 1;
  c->vi.pixel_type = AVS_CS_YV12;
  FILE *f = fopen(filename, "r");
  // fgets takes at most 511 characters at a time, so the rest of a longer line would be read as a
  // directive of its own.
  char line[512];
  while (f && fgets(line, sizeof(line), f)) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    Script &s = c->script;
    if (key == "clip") {
      std::string csp, word;
      in >> csp >> c->vi.width >> c->vi.height;
      c->vi.pixel_type = pixel_type(csp);
      while (in >> word) {
        if (!word.compare(0, 7, "frames=")) c->vi.num_frames = atoi(word.c_str() + 7);
        // For fps=30000/1001 both fields are set; fps=30 sets the numerator and leaves the
        // denominator as it was.
        if (!word.compare(0, 4, "fps=")) sscanf(word.c_str() + 4, "%u/%u", &c->vi.fps_numerator, &c->vi.fps_denominator);
        if (!word.compare(0, 4, "tag=")) c->tag = atoi(word.c_str() + 4);
        if (word == "fieldbased") c->vi.image_type |= AVS_IT_FIELDBASED;
        if (word == "tff") c->vi.image_type |= AVS_IT_TFF;
        if (word == "bff") c->vi.image_type |= AVS_IT_BFF;
      }
    } else if (key == "novideo") {
      s.novideo = 1;
    } else if (key == "result") {
      in >> s.result;
    } else if (key == "import_error") {
      s.import_error = rest_of(in);
    } else if (key == "mtmode") {
      s.has_mtmode = 1;
      in >> s.mtmode;
    } else if (key == "weave_error") {
      s.weave_error = 1;
    } else if (key == "convert_error") {
      s.convert_error = 1;
    } else if (key == "coloryuv_error") {
      s.coloryuv_error = rest_of(in);
    } else if (key == "frame_error") {
      in >> s.frame_error_at;
      s.frame_error = rest_of(in);
    } else if (key == "null_frame") {
      in >> s.null_frame_at;
    }
  }
  if (f) fclose(f);
  // Done after the loop so that a clip directive cannot restore the width, whichever of the two
  // comes first. AviSynth marks a clip without video by a width of 0.
  if (c->script.novideo) c->vi.width = 0;
  return c;
}

// The value a script or source function hands back for the file.
AVS_Value open_result(AVS_ScriptEnvironment *env, const char *filename, int is_import) {
  FakeClip *c = load(filename);
  if (is_import) {
    // Only Import changes the MT mode; a file opened by a source function leaves the last script's
    // setting in place.
    env->has_mtmode = c->script.has_mtmode;
    env->mtmode = c->script.mtmode;
  }
  AVS_Value v = avs_value_void();
  if (is_import && !c->script.import_error.empty()) {
    v = error_value(env, c->script.import_error);
  } else if (c->script.result == "int") {
    v.type = 'i';
    v.d.integer = 7;
  } else if (c->script.result == "string") {
    v.type = 's';
    v.d.string = env->save("text");
  } else {
    return clip_value(c);
  }
  // The value made here is not the clip, so the clip's only reference is dropped. The clip case
  // has already returned, passing that reference on.
  unref(c);
  return v;
}

// The form in which arguments appear in the call log. An error's text is left out, and types
// without a case here read as void.
std::string describe(AVS_Value v) {
  char buf[64];
  switch (v.type) {
    case 'c': return "clip";
    case 'b': return v.d.boolean ? "true" : "false";
    case 'i': snprintf(buf, sizeof(buf), "%d", v.d.integer); return buf;
    case 'f': snprintf(buf, sizeof(buf), "%g", v.d.floating_pt); return buf;
    case 's': return std::string("\"") + v.d.string + "\"";
    case 'e': return "error";
    default: return "void";
  }
}

// The planes of a pixel type: row sizes in bytes and heights, in the order
// Y, U, V; chroma stored V before U except for I420.
int plane_layout(const AVS_VideoInfo &vi, int row[3], int height[3]) {
  int w = vi.width, h = vi.height;
  switch (vi.pixel_type) {
    case AVS_CS_YV12:
    // For 16x8 this gives 16x8 for Y and 8x4 for U and V; odd sizes round down.
    case AVS_CS_I420: row[0] = w; height[0] = h; row[1] = row[2] = w / 2; height[1] = height[2] = h / 2; return 3;
    case AVS_CS_YV16: row[0] = w; height[0] = h; row[1] = row[2] = w / 2; height[1] = height[2] = h; return 3;
    case AVS_CS_YV24: row[0] = row[1] = row[2] = w; height[0] = height[1] = height[2] = h; return 3;
    case AVS_CS_BGR24: row[0] = 3 * w; height[0] = h; return 1;
    case AVS_CS_BGR32: row[0] = 4 * w; height[0] = h; return 1;
    case AVS_CS_YUY2: row[0] = 2 * w; height[0] = h; return 1;
    default: row[0] = w; height[0] = h; return 1;
  }
}

AVS_VideoFrame *make_frame(const FakeClip *c, int n) {
  FrameBox *box = new FrameBox;
  boxes[&box->frame] = box;
  live_frames++;
  int row[3], height[3];
  int planes = plane_layout(c->vi, row, height);
  // Storage order by plane index: Y, then V, then U. With 16x8 YV12, V starts after 8 lines of the
  // Y pitch and U after 4 more lines of the V pitch.
  int order[3] = {0, 2, 1};
  if (c->vi.pixel_type == AVS_CS_I420) order[1] = 1, order[2] = 2;
  size_t size = 0;
  for (int k = 0; k < planes; k++) {
    int p = order[k];
    box->offset[p] = (int)size;
    box->pitch[p] = fake_avs_pitch(row[p]);
    size += (size_t)box->pitch[p] * height[p];
  }
  // The loops below write only the row size of each line, so the padding up to the pitch keeps
  // this fill value.
  box->data.assign(size, 0xee);
  for (int p = 0; p < planes; p++)
    for (int y = 0; y < height[p]; y++)
      for (int x = 0; x < row[p]; x++)
        box->data[box->offset[p] + (size_t)y * box->pitch[p] + x] = fake_avs_sample(c->tag, n, p, x, y);

  AVS_VideoFrame *f = &box->frame;
  memset(f, 0, sizeof(*f));
  // Taken after assign has allocated the memory; data must not be resized while the frame is
  // alive.
  box->vfb.data = box->data.data();
  box->vfb.data_size = (int)size;
  f->refcount = 1;
  f->vfb = &box->vfb;
  f->offset = box->offset[0];
  f->pitch = box->pitch[0];
  f->row_size = row[0];
  f->height = height[0];
  if (planes == 3) {
    f->offsetU = box->offset[1];
    f->offsetV = box->offset[2];
    f->pitchUV = box->pitch[1];
    f->row_sizeUV = row[1];
    f->heightUV = height[1];
  }
#ifdef FAKE_AVS_PLUS
  // This library's frames are only read through its accessors.
  f->offset = box->offset[0] + 1;
  f->pitch = box->pitch[0] + 8;
  // The chroma offsets are exchanged here, while the box keeps the right ones for the accessors.
  f->offsetU = box->offset[2];
  f->offsetV = box->offset[1];
  f->pitchUV = box->pitch[1] + 8;
#endif
  return f;
}

FrameBox *box_of(const AVS_VideoFrame *f) { return boxes.at(f); }

#ifdef FAKE_AVS_PLUS
int plane_index(int plane) { return plane == AVS_PLANAR_U ? 1 : plane == AVS_PLANAR_V ? 2 : 0; }
#endif

}  // namespace

// Clears only the log. The live counts and the environments carry on, so objects leaked before a
// reset still show.
EXPORT void fake_avs_reset(void) { calls.clear(); }

EXPORT const char *fake_avs_calls(void) { return calls.c_str(); }

EXPORT void fake_avs_live(int *clips, int *clip_handles, int *frames, int *env_count) {
  *clips = live_clips;
  *clip_handles = live_handles;
  *frames = live_frames;
  int n = 0;
  // Counts environments not marked deleted. The form without avs_delete_script_environment has no
  // way to set the mark, so there the number only grows.
  for (auto &e : envs) n += !e->deleted;
  *env_count = n;
}

EXPORT AVS_ScriptEnvironment *avs_create_script_environment(int version) {
  calls += "create(" + std::to_string(version) + ")\n";
  // Being set is enough, whatever the value. The call has been logged by then, so a refused
  // creation still shows in the log.
  if (getenv("FAKE_AVS_NO_ENV")) return nullptr;
  envs.emplace_back(new AVS_ScriptEnvironment);
  AVS_ScriptEnvironment *env = envs.back().get();
  if (const char *e = getenv("FAKE_AVS_ENV_ERROR")) env->error = e;
  if (const char *v = getenv("FAKE_AVS_VERSION")) env->version = v;
  if (const char *s = getenv("FAKE_AVS_SOURCES")) {
    std::istringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) {
      // Each item is a function name, optionally with a colon and a word. "A:ok,B" makes both
      // functions exist, but only A opens its file; B returns an error when invoked.
      size_t colon = item.find(':');
      env->sources.emplace_back(item.substr(0, colon), colon != std::string::npos && item.substr(colon + 1) == "ok");
    }
  }
  return env;
}

#ifndef FAKE_AVS_PLUS
EXPORT void avs_delete_script_environment(AVS_ScriptEnvironment *env) {
  calls += "delete\n";
  env->deleted = 1;
}

EXPORT const char *avs_get_error(AVS_ScriptEnvironment *env) {
  return env->error.empty() ? nullptr : env->error.c_str();
}
#endif

EXPORT int avs_function_exists(AVS_ScriptEnvironment *env, const char *name) {
  calls += std::string("exists ") + name + "\n";
  std::string n = name;
  if (n == "VersionNumber") return env->version != "missing";
  for (auto &s : env->sources)
    if (s.first == n) return 1;
  // Any name starting with ConvertTo is reported as present, even one whose format avs_invoke then
  // rejects.
  return n == "Import" || n == "Weave" || n == "ColorYUV" || n == "Distributor" || !n.compare(0, 9, "ConvertTo");
}

// The broken form exports this under another name: the library then lacks
// avs_invoke.
#ifdef FAKE_AVS_BROKEN
#define FAKE_AVS_INVOKE fake_avs_invoke_elsewhere
#else
#define FAKE_AVS_INVOKE avs_invoke
#endif
// Logs the call first, so failing calls are recorded too, for example as ConvertToYV12(clip,
// interlaced=true). The name is then matched in order: version, import, configured sources, MT
// mode, and last the filters, which need a clip as first argument.
EXPORT AVS_Value FAKE_AVS_INVOKE(AVS_ScriptEnvironment *env, const char *name, AVS_Value args, const char **arg_names) {
  std::vector<AVS_Value> a;
  if (args.type == 'a')
    a.assign(args.d.array, args.d.array + args.array_size);
  else
    a.push_back(args);
  std::string line = std::string(name) + "(";
  for (size_t i = 0; i < a.size(); i++) {
    if (i) line += ", ";
    if (arg_names && arg_names[i]) line += std::string(arg_names[i]) + "=";
    line += describe(a[i]);
  }
  calls += line + ")\n";

  std::string n = name;
  // Borrowed from the arguments without a new reference: the caller still has to release its own
  // value.
  FakeClip *src = !a.empty() && a[0].type == 'c' ? (FakeClip *)a[0].d.clip : nullptr;
  AVS_Value v = avs_value_void();
  if (n == "VersionNumber") {
    const std::string &ver = env->version;
    // The setting chooses the type of the answer: int:26 gives the integer 26, error: gives an
    // error with the text after it, and a plain 2.6 gives a float.
    if (!ver.compare(0, 4, "int:")) {
      v.type = 'i';
      v.d.integer = atoi(ver.c_str() + 4);
    } else if (!ver.compare(0, 6, "error:")) {
      v = error_value(env, ver.substr(6));
    } else if (ver == "string") {
      v.type = 's';
      v.d.string = env->save("2.6");
    } else if (ver == "missing") {
      v = error_value(env, "there is no function named VersionNumber");
    } else {
      v.type = 'f';
      v.d.floating_pt = (float)atof(ver.c_str());
    }
    return v;
  }
  if (n == "Import" && a.size() == 1 && a[0].type == 's') return open_result(env, a[0].d.string, 1);
  for (auto &s : env->sources) {
    if (s.first != n) continue;
    if (!s.second) return error_value(env, n + " could not open the file");
    return open_result(env, a[0].d.string, 0);
  }
  if (n == "GetMTMode") {
    if (!env->has_mtmode) return error_value(env, "there is no function named GetMTMode");
    v.type = 'i';
    v.d.integer = env->mtmode;
    return v;
  }
  if (!src) return error_value(env, "there is no function named " + n);
  if (n == "Weave") {
    if (src->script.weave_error) return error_value(env, "Weave: cannot weave");
    FakeClip *c = new_clip(src);
    // Two fields become one frame: 6 fields of height 8 at 50/1 turn into 3 frames of height 16 at
    // 50/2. An odd last field is dropped, and the rate is not reduced.
    c->vi.height *= 2;
    c->vi.num_frames /= 2;
    c->vi.fps_denominator *= 2;
    c->vi.image_type &= ~AVS_IT_FIELDBASED;
    return clip_value(c);
  }
  if (!n.compare(0, 9, "ConvertTo")) {
    if (src->script.convert_error) return error_value(env, n + ": cannot convert");
    // ConvertToRGB names no depth and is taken as RGB32. For the others the format is what follows
    // the 9 letters of ConvertTo, and an unknown one gives 0, answered below like a missing
    // function.
    int type = n == "ConvertToRGB" ? AVS_CS_BGR32 : pixel_type(n.substr(9));
    if (!type) return error_value(env, "there is no function named " + n);
    FakeClip *c = new_clip(src);
    c->vi.pixel_type = type;
    return clip_value(c);
  }
  if (n == "ColorYUV") {
    if (!src->script.coloryuv_error.empty()) return error_value(env, src->script.coloryuv_error);
    // The picture format stays the same; only the tag tells the result from its source.
    return clip_value(new_clip(src));
  }
  if (n == "Distributor") return clip_value(new_clip(src));
  return error_value(env, "there is no function named " + n);
}

// Only clips are counted. Strings belong to the environment and stay valid after the release.
EXPORT void avs_release_value(AVS_Value v) {
  if (v.type == 'c') unref((FakeClip *)v.d.clip);
}

EXPORT AVS_Clip *avs_take_clip(AVS_Value v, AVS_ScriptEnvironment *) {
  if (v.type != 'c') return nullptr;
  AVS_Clip *h = new AVS_Clip{(FakeClip *)v.d.clip};
  // The handle's own reference keeps the clip alive after the value it came from is released.
  h->clip->refs++;
  live_handles++;
  return h;
}

EXPORT void avs_release_clip(AVS_Clip *h) {
  unref(h->clip);
  delete h;
  live_handles--;
}

// Points into the clip itself, so it is valid only while something still holds the clip.
EXPORT const AVS_VideoInfo *avs_get_video_info(AVS_Clip *h) { return &h->clip->vi; }

EXPORT AVS_VideoFrame *avs_get_frame(AVS_Clip *h, int n) {
  FakeClip *c = h->clip;
  // Each request starts clean, so avs_clip_get_error reports on the latest frame only.
  c->error.clear();
  if (n == c->script.null_frame_at) return nullptr;
  // The frame is still made and returned along with the error, so it also has to be released. A
  // null frame, by contrast, leaves the error empty.
  if (n == c->script.frame_error_at) c->error = c->script.frame_error;
  return make_frame(c, n);
}

EXPORT const char *avs_clip_get_error(AVS_Clip *h) {
  return h->clip->error.empty() ? nullptr : h->clip->error.c_str();
}

EXPORT void avs_release_video_frame(AVS_VideoFrame *f) {
  delete box_of(f);
  boxes.erase(f);
  live_frames--;
}

#ifdef FAKE_AVS_PLUS
EXPORT int avs_get_pitch_p(const AVS_VideoFrame *f, int plane) { return box_of(f)->pitch[plane_index(plane)]; }

// Reads the box's offsets, not the frame's fields, which this form fills with wrong values.
EXPORT const uint8_t *avs_get_read_ptr_p(const AVS_VideoFrame *f, int plane) {
  FrameBox *box = box_of(f);
  return box->data.data() + box->offset[plane_index(plane)];
}
#endif
