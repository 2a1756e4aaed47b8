// Stream tests: encodes of synthetic clips and a real clip over a matrix of settings, each decoded by the
// independent decoder and required to equal the encoder's reconstruction dump byte for byte.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/streams_clips.h"
#include "tests/e2e/subprocess.h"

namespace {

struct stream_case_t {
  std::string name;
  clip_kind kind;
  int width, height, frames, chroma_format;
  std::vector<std::string> args;
  bool real_clip = false;  // the stored camera clip instead of a synthetic one
  bool dump = true;        // with --dump-yuv (without it only the decoder sees the pictures)
  // Encoded by the library example (examples/encode_y4m.c) at --preset
  // medium, `args` its name=value options: settings with no command-line
  // option.
  bool api = false;
  bool cavlc_twin = true;  // also with CAVLC (not where only what is measured differs)
};

// Every case of `cases` as written (CABAC unless it says otherwise) and again
// with CAVLC under the name + "_cavlc", except those that are CAVLC already.
std::vector<stream_case_t> with_both_coders(std::vector<stream_case_t> list) {
  size_t n = list.size();
  for (size_t i = 0; i < n; i++) {
    stream_case_t c = list[i];
    if (c.api) continue;
    bool cavlc = false;
    for (const std::string &a : c.args) cavlc |= a == "--no-cabac" || a == "ultrafast" || a == "baseline";
    if (cavlc || !c.cavlc_twin) continue;
    c.name += "_cavlc";
    c.args.push_back("--no-cabac");
    list.push_back(c);
  }
  return list;
}

const std::vector<stream_case_t> &all_cases() {
  static const std::vector<stream_case_t> list = with_both_coders({
      {"intra_only", clip_kind::texture, 64, 48, 4, 1, {"--qp", "26", "--keyint", "1"}},
      {"intra_only_i4x4_only", clip_kind::gradient, 48, 48, 2, 1, {"--qp", "20", "--keyint", "1", "--no-8x8dct"}},
      {"ip_texture", clip_kind::texture, 64, 48, 6, 1, {"--qp", "26"}},
      {"ip_fast_pan", clip_kind::pan, 80, 64, 6, 1, {"--qp", "26", "--ref", "3"}},
      {"ip_noise_qp10", clip_kind::noise, 48, 32, 3, 1, {"--qp", "10"}},
      {"ip_noise_qp51", clip_kind::noise, 48, 32, 3, 1, {"--qp", "51"}},
      {"ip_pan_qp10", clip_kind::pan, 80, 64, 4, 1, {"--qp", "10"}},
      {"ip_pan_qp51", clip_kind::pan, 80, 64, 4, 1, {"--qp", "51"}},
      {"ip_gradient_qp51", clip_kind::gradient, 64, 48, 4, 1, {"--qp", "51"}},
      {"scene_cut", clip_kind::scenecut, 64, 48, 6, 1, {"--qp", "30"}},
      // Levels CAVLC cannot code below the High profile: those macroblocks are
      // coded again at a coarser QP.
      {"level_overflow_main_profile", clip_kind::step, 64, 16, 2, 1,
       {"--qp", "1", "--profile", "main", "--preset", "ultrafast"}},
      {"lossless", clip_kind::texture, 48, 32, 3, 1, {"--qp", "0"}},
      {"lossless_no_8x8dct", clip_kind::texture, 48, 32, 3, 1, {"--qp", "0", "--no-8x8dct"}},
      // Camera content makes the analysis pick every intra partition.
      {"lossless_real_clip", clip_kind::texture, 0, 0, 2, 1, {"--qp", "0"}, true},
      {"partitions_none", clip_kind::pan, 64, 48, 4, 1, {"--qp", "26", "--partitions", "none"}},
      {"partitions_all", clip_kind::pan, 64, 48, 4, 1, {"--qp", "26", "--partitions", "all"}},
      {"partitions_p8x8_no_8x8dct", clip_kind::pan, 64, 48, 4, 1,
       {"--qp", "24", "--partitions", "p8x8,p4x4", "--no-8x8dct"}},
      {"subme_0", clip_kind::texture, 64, 48, 4, 1, {"--qp", "26", "--subme", "0"}},
      {"subme_9", clip_kind::texture, 64, 48, 4, 1, {"--qp", "26", "--subme", "9"}},
      // Rate-distortion decisions and trellis quantisation.
      {"rd_subme_6_trellis_0", clip_kind::pan, 64, 48, 6, 1,
       {"--qp", "26", "--subme", "6", "--trellis", "0", "--bframes", "2"}},
      {"rd_subme_8_trellis_2_all_partitions", clip_kind::pan, 64, 48, 6, 1,
       {"--qp", "24", "--subme", "8", "--trellis", "2", "--partitions", "all", "--bframes", "2"}},
      // QP-RD needs trellis 2 and adaptive quantisation (not at constant QP).
      {"rd_subme_10_psy_1_0_15", clip_kind::texture, 64, 48, 6, 1,
       {"--crf", "28", "--trellis", "2", "--subme", "10", "--psy-rd", "1:0.15", "--bframes", "2", "--ref", "2"}},
      // The same encode again, for determinism.
      {"rd_subme_10_psy_1_0_15_again", clip_kind::texture, 64, 48, 6, 1,
       {"--crf", "28", "--trellis", "2", "--subme", "10", "--psy-rd", "1:0.15", "--bframes", "2", "--ref", "2"}},
      {"rd_subme_11_psy_0_0", clip_kind::scenecut, 64, 48, 6, 1,
       {"--crf", "30", "--trellis", "2", "--subme", "11", "--psy-rd", "0:0", "--bframes", "2"}},
      // QP-RD inside a narrow QP range.
      {"rd_qp_rd_qp_range", clip_kind::texture, 64, 48, 4, 1,
       {"--crf", "30", "--qpmin", "29", "--qpmax", "31", "--subme", "10", "--trellis", "2"}},
      // RD refinement of vectors in every partition shape and of
      // bi-predicted pairs.
      {"rd_subme_9_refine_partitions_all", clip_kind::pan, 64, 48, 6, 1,
       {"--qp", "26", "--subme", "9", "--bframes", "2", "--partitions", "all", "--ref", "2"}},
      {"rd_psy_1_0_no_psy_tune_psnr", clip_kind::texture, 48, 32, 4, 1,
       {"--qp", "26", "--psy-rd", "1:0", "--no-psy", "--tune", "psnr", "--trellis", "2"}},
      {"rd_trellis_2_qp10_422", clip_kind::texture, 48, 32, 3, 2,
       {"--qp", "10", "--subme", "8", "--trellis", "2", "--output-csp", "i422", "--bframes", "1"}},
      {"rd_trellis_2_444", clip_kind::pan, 48, 32, 3, 3,
       {"--qp", "22", "--subme", "9", "--trellis", "2", "--output-csp", "i444", "--bframes", "1"}},
      // Deblocking-aware RD on 4:2:2 chroma, trellis of its 2x4 DC and of
      // intra 16x16 DC, QP-RD.
      {"rd_subme_10_trellis_2_422", clip_kind::texture, 48, 32, 3, 2,
       {"--crf", "26", "--subme", "10", "--trellis", "2", "--output-csp", "i422", "--bframes", "1"}},
      {"rd_trellis_1_444_intra", clip_kind::gradient, 48, 32, 2, 3,
       {"--qp", "30", "--subme", "9", "--trellis", "1", "--output-csp", "i444", "--keyint", "1"}},
      {"rd_lossless_subme_10", clip_kind::texture, 32, 32, 3, 1, {"--qp", "0", "--subme", "10", "--trellis", "2"}},
      {"rd_slices_by_size", clip_kind::noise, 64, 48, 2, 1,
       {"--qp", "26", "--subme", "9", "--trellis", "2", "--slice-max-size", "600"}},
      {"rd_intra_qp1_pcm", clip_kind::noise, 48, 32, 2, 1,
       {"--qp", "1", "--subme", "7", "--psy-rd", "0:0", "--keyint", "1"}},
      // CABAC initialisation tables 1 and 2 (named option only) in P and B
      // slices, I slices keeping the I table.
      {"api_cabac_idc_1", clip_kind::pan, 64, 48, 6, 1, {"qp=26", "cabac-idc=1", "bframes=2", "keyint=4"}, false,
       true, true},
      {"api_cabac_idc_2", clip_kind::texture, 64, 48, 6, 1, {"qp=30", "cabac-idc=2", "bframes=2", "subme=9"}, false,
       true, true},
      // More bins than the bound of clause 7.4.2.10 allows for the bytes:
      // each picture ends in cabac_zero_words.
      {"cabac_zero_words", clip_kind::checker, 64, 48, 2, 1, {"--qp", "10", "--keyint", "1"}},
      {"noise_reduction", clip_kind::noise, 48, 32, 4, 1, {"--qp", "24", "--nr", "500"}},
      {"no_deblock", clip_kind::pan, 64, 48, 4, 1, {"--qp", "30", "--no-deblock"}},
      {"deblock_offsets", clip_kind::pan, 64, 48, 4, 1, {"--qp", "36", "--deblock", "3:-2"}},
      {"keyint_3", clip_kind::texture, 48, 32, 7, 1, {"--qp", "28", "--keyint", "3", "--ref", "2"}},
      {"constrained_intra", clip_kind::scenecut, 64, 48, 6, 1, {"--qp", "28", "--constrained-intra"}},
      {"slices_by_count", clip_kind::texture, 64, 64, 3, 1, {"--qp", "26", "--slices", "3"}},
      {"slices_by_mbs", clip_kind::texture, 64, 48, 3, 1, {"--qp", "26", "--slice-max-mbs", "5"}},
      {"slices_by_size", clip_kind::noise, 64, 48, 2, 1, {"--qp", "26", "--slice-max-size", "600"}},
      {"size_200x120", clip_kind::pan, 200, 120, 4, 1, {"--qp", "26"}},
      {"size_16x16", clip_kind::texture, 16, 16, 4, 1, {"--qp", "26"}},
      {"size_33x17_444", clip_kind::texture, 33, 17, 4, 3, {"--qp", "26", "--output-csp", "i444"}},
      {"chroma_422", clip_kind::texture, 64, 48, 4, 2, {"--qp", "26", "--output-csp", "i422"}},
      {"chroma_422_qp10", clip_kind::pan, 48, 32, 3, 2, {"--qp", "10", "--output-csp", "i422"}},
      {"chroma_444", clip_kind::pan, 64, 48, 4, 3, {"--qp", "26", "--output-csp", "i444"}},
      {"chroma_444_lossless", clip_kind::texture, 32, 32, 2, 3, {"--qp", "0", "--output-csp", "i444"}},
      {"interlaced_pairs", clip_kind::texture, 64, 48, 4, 1, {"--qp", "26", "--interlaced"}},
      {"interlaced_pairs_sliced", clip_kind::pan, 80, 64, 4, 1,
       {"--qp", "26", "--interlaced", "--tff", "--slice-max-mbs", "7"}},
      {"interlaced_pairs_size_limit", clip_kind::noise, 64, 64, 2, 1,
       {"--qp", "30", "--interlaced", "--slice-max-size", "700"}},
      // Field macroblock pairs where the content is interlaced, CABAC and
      // CAVLC. The combing edge moves across frame pairs: edges between
      // frame and field macroblocks everywhere.
      {"field_pairs_woven", clip_kind::woven, 64, 64, 4, 1,
       {"--qp", "26", "--interlaced", "--bframes", "0"}},
      {"field_pairs_combing_bff", clip_kind::combing, 64, 48, 4, 1,
       {"--qp", "26", "--bff", "--bframes", "0"}},
      {"field_pairs_woven_ref3_all_partitions", clip_kind::woven, 64, 64, 5, 1,
       {"--qp", "24", "--interlaced", "--bframes", "0", "--ref", "3", "--partitions",
        "all", "--subme", "7"}},
      {"field_pairs_combing_no_deblock", clip_kind::combing, 64, 48, 4, 1,
       {"--qp", "26", "--interlaced", "--no-deblock", "--bframes", "0"}},
      {"field_pairs_combing_qp40_deblock_offsets", clip_kind::combing, 64, 64, 5, 1,
       {"--qp", "40", "--interlaced", "--deblock", "2:1", "--bframes", "0"}},
      {"field_pairs_woven_rd_trellis", clip_kind::woven, 48, 64, 3, 1,
       {"--qp", "26", "--interlaced", "--bframes", "0", "--subme", "9", "--trellis", "2"}},
      {"field_pairs_woven_bframes", clip_kind::woven, 48, 64, 6, 1,
       {"--qp", "28", "--tff", "--bframes", "2", "--b-pyramid", "normal"}},
      {"field_pairs_combing_bframes_bff", clip_kind::combing, 64, 64, 8, 1,
       {"--qp", "28", "--bff", "--bframes", "3", "--b-adapt", "0", "--ref", "2", "--subme", "9", "--direct",
        "temporal"}},
      {"field_pairs_woven_ref16_direct_auto", clip_kind::woven, 32, 64, 12, 1,
       {"--qp", "30", "--interlaced", "--ref", "16", "--bframes", "2", "--direct", "auto", "--subme", "4"}},
      // Direct and B-skip in field macroblocks and in frame macroblocks over
      // co-located field pairs, and the other way round: the real clip with
      // its woven half changing sides every frame. Spatial and temporal
      // (auto) with CABAC's reference contexts of neighbours in either
      // macroblock of a pair; temporal with the pyramid.
      {"field_pairs_real_clip_patchwork_direct_auto", clip_kind::patchwork, 0, 0, 9, 1,
       {"--qp", "20", "--interlaced", "--bframes", "2", "--b-adapt", "0", "--direct", "auto"}, true, true, false,
       false},
      {"field_pairs_real_clip_patchwork_direct_temporal_pyramid", clip_kind::patchwork, 0, 0, 9, 1,
       {"--qp", "26", "--interlaced", "--bframes", "3", "--b-pyramid", "normal", "--b-adapt", "0", "--direct",
        "temporal", "--no-cabac"},
       true},
      // Constrained intra prediction: intra macroblocks beside inter ones
      // in pairs of both kinds.
      {"field_pairs_real_clip_speckled_constrained_intra", clip_kind::speckled, 0, 0, 6, 1,
       {"--qp", "26", "--interlaced", "--constrained-intra", "--bframes", "2"}, true, true, false, false},
      // 4:4:4: chroma planes predicted and filtered in their fields, the
      // 8x8 blocks' coded_block_flag contexts of CABAC from either
      // macroblock of the left pair.
      {"field_pairs_real_clip_patchwork_444", clip_kind::patchwork, 0, 0, 6, 3,
       {"--qp", "26", "--interlaced", "--bframes", "2", "--output-csp", "i444"}, true, true, false, false},
      // Picture timing with field pairs (PictureTimingOfFieldPairs).
      {"field_pairs_pulldown_32", clip_kind::woven, 48, 64, 6, 1,
       {"--qp", "26", "--interlaced", "--bframes", "0", "--fps", "24000/1001", "--pulldown", "32"}, false, true,
       false, false},
      {"field_pairs_pic_struct_bff", clip_kind::woven, 48, 64, 3, 1,
       {"--qp", "26", "--bff", "--bframes", "0", "--pic-struct"}, false, true, false, false},
      {"field_pairs_pic_struct_tff_cavlc", clip_kind::woven, 48, 64, 3, 1,
       {"--qp", "26", "--tff", "--bframes", "0", "--pic-struct", "--no-cabac"}},
      {"field_pairs_woven_slices", clip_kind::woven, 64, 64, 3, 1,
       {"--qp", "26", "--interlaced", "--bframes", "0", "--slice-max-mbs", "5"}},
      {"field_pairs_woven_intra_refresh", clip_kind::woven, 96, 32, 6, 1,
       {"--qp", "26", "--interlaced", "--intra-refresh", "--keyint", "4"}},
      {"field_pairs_woven_422", clip_kind::woven, 48, 32, 3, 2,
       {"--qp", "26", "--interlaced", "--bframes", "0", "--output-csp", "i422"}},
      // Cropped: 36 rows coded as 64.
      {"field_pairs_combing_48x36", clip_kind::combing, 48, 36, 3, 1,
       {"--qp", "30", "--interlaced", "--bframes", "0", "--subme", "2"}},
      {"field_pairs_real_clip_woven", clip_kind::woven, 0, 0, 3, 1,
       {"--qp", "28", "--interlaced", "--bframes", "0"}, true},
      {"field_pairs_progressive", clip_kind::gradient, 64, 64, 3, 1,
       {"--qp", "26", "--interlaced", "--bframes", "0"}},
      {"fake_interlaced", clip_kind::texture, 48, 48, 3, 1, {"--qp", "26", "--fake-interlaced"}},
      // Field syntax crops in units of 4 rows (4:2:0) or 2 rows (4:2:2,
      // 4:4:4): heights of such multiples that are not whole macroblock
      // pairs keep their size in the decoder.
      {"fake_interlaced_34x20", clip_kind::pan, 34, 20, 3, 1, {"--qp", "26", "--fake-interlaced"}},
      {"fake_interlaced_422_34x18", clip_kind::pan, 34, 18, 3, 2,
       {"--qp", "26", "--fake-interlaced", "--output-csp", "i422"}},
      {"fake_interlaced_444_33x18", clip_kind::pan, 33, 18, 3, 3,
       {"--qp", "26", "--fake-interlaced", "--output-csp", "i444"}},
      {"intra_refresh", clip_kind::pan, 96, 32, 8, 1, {"--qp", "26", "--intra-refresh", "--keyint", "4"}},
      {"sliced_threads_deblock_inside_slices", clip_kind::pan, 64, 64, 3, 1,
       {"--qp", "34", "--threads", "2", "--sliced-threads"}},
      {"frame_threads_fall_back", clip_kind::texture, 48, 32, 4, 1, {"--qp", "26", "--threads", "3"}},
      {"crf_falls_back_to_constant_qp", clip_kind::pan, 64, 48, 4, 1, {"--crf", "28"}},
      {"weighted_duplicates", clip_kind::scenecut, 64, 48, 6, 1, {"--qp", "26", "--weightp", "2", "--ref", "3"}},
      {"bframes_pyramid", clip_kind::pan, 64, 48, 9, 1, {"--qp", "26", "--bframes", "3", "--b-adapt", "0"}},
      {"bframes_strict_pyramid_weightb", clip_kind::texture, 64, 48, 9, 1,
       {"--qp", "28", "--bframes", "3", "--b-pyramid", "strict", "--weightb", "--ref", "3"}},
      {"bframes_open_gop", clip_kind::scenecut, 48, 32, 9, 1,
       {"--qp", "28", "--bframes", "2", "--keyint", "4", "--open-gop"}},
      {"real_clip_bframes", clip_kind::texture, 0, 0, 8, 1, {"--qp", "30", "--bframes", "4"}, true},
      // Quantisation matrices. Chromium's decoder has been seen to differ
      // from the standard's reconstruction in a few samples on matrices with
      // very small entries at low QP (the reference decoder and the peer's
      // decoder agreeing with lorv), so the matrices here keep entries of 6
      // and more; check a disagreement on small entries with another decoder
      // first.
      {"cqm_jvt", clip_kind::pan, 64, 48, 4, 1, {"--qp", "16", "--cqm", "jvt", "--bframes", "2"}},
      {"cqm_custom_4x4", clip_kind::texture, 64, 48, 3, 1,
       {"--qp", "14", "--cqm4", "6,12,16,20,12,16,20,24,16,20,24,28,20,24,28,32"}},
      // Pulldown on a constant-rate YUV4MPEG2 file: picture timing on every
      // frame.
      {"pulldown_double", clip_kind::texture, 48, 32, 4, 1, {"--qp", "26", "--pulldown", "double"}},
      {"aud_and_repeated_headers", clip_kind::texture, 48, 32, 4, 1,
       {"--qp", "26", "--aud", "--keyint", "2"}},
      {"real_clip", clip_kind::texture, 0, 0, 6, 1, {"--qp", "26", "--psnr"}, true},
      // PSNR and SSIM of reference and non-reference B-frames (five frames
      // give I, P, a reference B and two others), with and without the
      // dump (which makes every frame go through the filter); the coder
      // changes nothing of what the two without the dump measure.
      {"psnr_bframes", clip_kind::texture, 0, 0, 5, 1, {"--qp", "32", "--bframes", "3", "--psnr", "--ssim"}, true},
      {"psnr_bframes_no_dump", clip_kind::texture, 0, 0, 5, 1,
       {"--qp", "32", "--bframes", "3", "--psnr", "--ssim"}, true, false, false, false},
      {"psnr_bframes_no_deblock_no_dump", clip_kind::texture, 0, 0, 5, 1,
       {"--qp", "32", "--bframes", "3", "--psnr", "--no-deblock"}, true, false, false, false},
      {"real_clip_422", clip_kind::texture, 0, 0, 3, 2, {"--qp", "30", "--output-csp", "i422"}, true},
      {"real_clip_444_4x4_transform", clip_kind::texture, 0, 0, 3, 3,
       {"--qp", "34", "--output-csp", "i444", "--no-8x8dct"}, true},
      {"real_clip_444", clip_kind::texture, 0, 0, 3, 3, {"--qp", "22", "--output-csp", "i444"}, true},
      {"real_clip_interlaced", clip_kind::texture, 0, 0, 4, 1, {"--qp", "26", "--interlaced"}, true},
      {"real_clip_qp40_ref2", clip_kind::texture, 0, 0, 6, 1, {"--qp", "40", "--ref", "2", "--subme", "2"}, true},
      // Skips taken on their predicted vector alone, past the vector limit
      // the refresh sets at the right edge.
      {"real_clip_intra_refresh_subme_0", clip_kind::texture, 0, 0, 3, 1,
       {"--qp", "26", "--intra-refresh", "--bframes", "0", "--subme", "0"}, true},
      // Adaptive quantisation and the macroblock-tree: per-macroblock QPs
      // (mb_qp_delta) under every rate control, with B-pyramids, weighted
      // prediction, slices, VBV rows, 4:2:2 and 4:4:4 energies, field
      // measurement, and the lookahead-less tree of intra refresh.
      {"aq_variance_mbtree_pyramid", clip_kind::pan, 64, 48, 9, 1,
       {"--crf", "24", "--bframes", "3", "--b-pyramid", "normal", "--aq-strength", "1.5"}},
      {"aq_autovariance_no_mbtree", clip_kind::texture, 64, 48, 6, 1,
       {"--crf", "26", "--aq-mode", "2", "--no-mbtree", "--bframes", "2"}},
      {"aq_mbtree_weightp_scene_cut", clip_kind::scenecut, 64, 48, 8, 1,
       {"--crf", "26", "--weightp", "2", "--bframes", "2", "--ref", "2"}},
      {"aq_mbtree_slices", clip_kind::noise, 64, 64, 4, 1, {"--crf", "28", "--slices", "3", "--aq-strength", "2"}},
      {"aq_mbtree_vbv_rows", clip_kind::pan, 64, 48, 8, 1,
       {"--bitrate", "250", "--vbv-maxrate", "250", "--vbv-bufsize", "150", "--bframes", "2"}},
      {"aq_abr_autovariance", clip_kind::texture, 64, 48, 6, 1, {"--bitrate", "200", "--aq-mode", "2"}},
      {"aq_mbtree_no_lookahead_intra_refresh", clip_kind::pan, 96, 32, 8, 1,
       {"--crf", "26", "--rc-lookahead", "0", "--intra-refresh", "--bframes", "0"}},
      {"aq_422", clip_kind::texture, 48, 32, 3, 2, {"--crf", "24", "--output-csp", "i422", "--bframes", "1"}},
      {"aq_444", clip_kind::pan, 48, 32, 3, 3, {"--crf", "24", "--output-csp", "i444", "--aq-mode", "2"}},
      {"aq_interlaced", clip_kind::texture, 64, 48, 4, 1, {"--crf", "26", "--interlaced"}},
      {"aq_mbtree_real_clip", clip_kind::texture, 0, 0, 8, 1, {"--crf", "26", "--bframes", "3", "--subme", "10",
       "--trellis", "2"}, true},
      // The same encode as real_clip_bframes: the bytes must not differ.
      {"real_clip_bframes_again", clip_kind::texture, 0, 0, 8, 1, {"--qp", "30", "--bframes", "4"}, true},
  });
  return list;
}

// LORV_STREAM_CASES=a,b,... keeps only the named cases (the checking-mode
// run of a few of them; run it with --gtest_filter=Matrix/*).
const std::vector<stream_case_t> &cases() {
  static const std::vector<stream_case_t> list = [] {
    const char *only = getenv("LORV_STREAM_CASES");
    if (!only) return all_cases();
    const std::string wanted = std::string(",") + only + ",";
    std::vector<stream_case_t> kept;
    for (const stream_case_t &c : all_cases())
      if (wanted.find("," + c.name + ",") != std::string::npos) kept.push_back(c);
    return kept;
  }();
  return list;
}

struct outcome_t {
  clip_t clip;
  std::string stream, dump, decoded;
  run_result encode;
};

std::map<std::string, outcome_t> &outcomes() {
  static std::map<std::string, outcome_t> m;
  return m;
}
std::string decoder_log;
temp_dir *work;

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Streams : public ::testing::TestWithParam<size_t> {
 public:
  // Encodes every case, then decodes all streams with one browser.
  static void SetUpTestSuite() {
    work = new temp_dir();
    const char *src = getenv("LORV_SOURCE_DIR");
    const std::string source_dir = src ? src : ".";
    std::string list;
    for (const stream_case_t &c : cases()) {
      outcome_t &o = outcomes()[c.name];
      if (c.real_clip) {
        // Woven: each frame from the fields of two consecutive frames;
        // patchwork: half of each frame so.
        const bool woven = c.kind == clip_kind::woven;
        const bool patchwork = c.kind == clip_kind::patchwork || c.kind == clip_kind::speckled;
        o.clip = read_y4m_420(source_dir + "/tests/data/media/blackswan_cif_10f.y4m", (c.frames << woven) + patchwork);
        if (woven) o.clip = weave_fields(o.clip);
        if (patchwork) o.clip = weave_halves(o.clip);
        if (c.kind == clip_kind::speckled) o.clip = speckle_pairs(o.clip);
        if (c.chroma_format != 1) o.clip = upsample_chroma(o.clip, c.chroma_format);
      } else {
        o.clip = make_clip(c.kind, c.width, c.height, c.frames, c.chroma_format);
      }
      std::string input = work->file(c.name + ".y4m");
      std::ofstream(input, std::ios::binary) << clip_y4m(o.clip);
      o.stream = work->file(c.name + ".264");
      o.dump = work->file(c.name + ".rec.yuv");
      o.decoded = work->file(c.name + ".dec.yuv");
      std::vector<std::string> argv = {bin_path("lorv"), "--no-progress"};
      if (c.api) {
        argv = {bin_path("encode_y4m"), "medium", input, o.stream};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("dump-yuv=" + o.dump);
      } else {
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        if (c.dump) argv.insert(argv.end(), {"--dump-yuv", o.dump});
        argv.insert(argv.end(), {"-o", o.stream, input});
      }
      // The real clip under the sanitizers with every vector form checked
      // takes about a minute of processor time: more than the default bound.
      run_options encode_opt;
      encode_opt.timeout_seconds = 300;
      o.encode = run_program(argv, encode_opt);
      if (o.encode.status == 0) list += o.stream + " " + o.decoded + "\n";
    }
    std::string list_file = work->file("decode.list");
    std::ofstream(list_file) << list;
    const char *node = getenv("LORV_NODE");
    run_options opt;
    opt.timeout_seconds = 240;
    run_result r = run_program({node ? node : "/usr/bin/node", source_dir + "/tests/decoder/decode.mjs", "--batch",
                                list_file},
                               opt);
    decoder_log = r.err;
  }
  static void TearDownTestSuite() {
    delete work;
    work = nullptr;
  }
};

// Where two planar files first differ.
std::string first_difference(const clip_t &clip, const std::string &a, const std::string &b) {
  const size_t frame = clip.frame_bytes();
  if (a.size() != b.size())
    return "sizes differ: " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + " bytes";
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] == b[i]) continue;
    size_t f = i / frame, in = i % frame;
    size_t luma = (size_t)clip.width * clip.height, chroma = (size_t)clip.chroma_width() * clip.chroma_height();
    int plane = in < luma ? 0 : in < luma + chroma ? 1 : 2;
    size_t off = plane == 0 ? in : in - luma - (plane == 2 ? chroma : 0);
    int w = plane == 0 ? clip.width : clip.chroma_width();
    return "frame " + std::to_string(f) + " plane " + std::to_string(plane) + " row " + std::to_string(off / w) +
           " column " + std::to_string(off % w) + ": decoded " + std::to_string((uint8_t)a[i]) + ", reconstruction " +
           std::to_string((uint8_t)b[i]);
  }
  return "";
}

TEST_P(Streams, DecodesToTheReconstruction) {
  const stream_case_t &c = cases()[GetParam()];
  const outcome_t &o = outcomes()[c.name];
  ASSERT_FALSE(o.clip.frames.empty()) << "no input clip";
  ASSERT_EQ(o.encode.status, 0) << o.encode.err;
  std::string decoded = read_file(o.decoded), dump = read_file(o.dump);
  ASSERT_FALSE(decoded.empty()) << "the decoder gave nothing:\n" << decoder_log;
  if (!c.dump) {
    EXPECT_EQ(decoded.size(), o.clip.frames.size() * o.clip.frame_bytes());
    return;
  }
  EXPECT_EQ(dump.size(), o.clip.frames.size() * o.clip.frame_bytes());
  EXPECT_TRUE(decoded == dump) << first_difference(o.clip, decoded, dump);
}

INSTANTIATE_TEST_SUITE_P(Matrix, Streams, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) { return cases()[info.param].name; });

// ---- Properties of particular streams ---------------------------------------------

// Of the macroblocks of a kind (intra, inter), the share coded as fields,
// from the closing summary; -1 when the summary has none.
double field_share(const std::string &log, const std::string &kind) {
  size_t at = log.find("field mbs:");
  if (at == std::string::npos) return -1;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  at = line.find(kind + ":");
  return at == std::string::npos ? -1 : atof(line.c_str() + at + kind.size() + 1);
}

// Pairs of combed content are coded as fields, pairs of progressive content
// as frames.
TEST_F(Streams, CombedPairsAreCodedAsFieldsAndProgressiveOnesAsFrames) {
  for (const char *name : {"field_pairs_woven", "field_pairs_real_clip_woven"}) {
    const outcome_t &o = outcomes()[name];
    ASSERT_EQ(o.encode.status, 0) << o.encode.err;
    EXPECT_GT(field_share(o.encode.err, "intra"), 60.0) << name << "\n" << o.encode.err;
  }
  // The combing edge covers one pair column of four: those pairs.
  const outcome_t &comb = outcomes()["field_pairs_combing_bff"];
  EXPECT_GT(field_share(comb.encode.err, "intra"), 10.0) << comb.encode.err;
  EXPECT_LT(field_share(comb.encode.err, "intra"), 60.0) << comb.encode.err;
  // A progressive clip with field pairs allowed: every pair a frame pair.
  const outcome_t &progressive = outcomes()["field_pairs_progressive"];
  ASSERT_EQ(progressive.encode.status, 0) << progressive.encode.err;
  EXPECT_EQ(field_share(progressive.encode.err, "intra"), 0.0) << progressive.encode.err;
  EXPECT_EQ(field_share(progressive.encode.err, "inter"), -1.0) << progressive.encode.err;
}

std::string stream_of(const std::string &name) { return read_file(outcomes()[name].stream); }

TEST_F(Streams, CoarseQuantisersMakeSmallStreams) {
  for (const char *clip : {"noise", "pan"}) {
    size_t fine = stream_of(std::string("ip_") + clip + "_qp10").size();
    size_t coarse = stream_of(std::string("ip_") + clip + "_qp51").size();
    ASSERT_GT(fine, 0u);
    ASSERT_GT(coarse, 0u);
    EXPECT_LT(coarse * 5, fine) << clip << ": qp 51 " << coarse << " bytes, qp 10 " << fine;
  }
}

double psnr(double ssd, double samples) {
  double mse = ssd / (samples * 255.0 * 255.0);
  return mse <= 1e-10 ? 100 : -10 * log10(mse);
}

// The closing PSNR is that of the pictures a decoder shows, whether or not
// the reconstruction is dumped, for every frame type and without the
// deblocking filter too.
TEST_F(Streams, SummaryPsnrIsThatOfTheDecodedFrames) {
  for (const char *name : {"real_clip", "psnr_bframes", "psnr_bframes_no_dump", "psnr_bframes_no_deblock_no_dump"}) {
    SCOPED_TRACE(name);
    const outcome_t &o = outcomes()[name];
    ASSERT_EQ(o.encode.status, 0) << o.encode.err;
    std::string decoded = read_file(o.decoded);
    const clip_t &clip = o.clip;
    ASSERT_EQ(decoded.size(), clip.frames.size() * clip.frame_bytes());
    const size_t luma = (size_t)clip.width * clip.height, chroma = (size_t)clip.chroma_width() * clip.chroma_height();
    double sum[3] = {0, 0, 0};
    for (size_t f = 0; f < clip.frames.size(); f++) {
      const uint8_t *d = (const uint8_t *)decoded.data() + f * clip.frame_bytes();
      const uint8_t *s = clip.frames[f].data();
      for (int p = 0; p < 3; p++) {
        size_t start = p == 0 ? 0 : luma + (p - 1) * chroma, n = p == 0 ? luma : chroma;
        double ssd = 0;
        for (size_t i = start; i < start + n; i++) ssd += (double)(d[i] - s[i]) * (d[i] - s[i]);
        sum[p] += psnr(ssd, (double)n);
      }
    }
    double want[3];
    for (int p = 0; p < 3; p++) want[p] = sum[p] / clip.frames.size();
    double y = 0, u = 0, v = 0;
    // The last line of the summary (the per-type lines carry means of their own).
    size_t at = o.encode.err.rfind("PSNR Mean Y:");
    ASSERT_NE(at, std::string::npos) << o.encode.err;
    ASSERT_EQ(sscanf(o.encode.err.c_str() + at, "PSNR Mean Y:%lf U:%lf V:%lf", &y, &u, &v), 3);
    EXPECT_NEAR(y, want[0], 0.0011);
    EXPECT_NEAR(u, want[1], 0.0011);
    EXPECT_NEAR(v, want[2], 0.0011);
  }
  // The dump changes neither the stream nor what SSIM measures.
  const outcome_t &with = outcomes()["psnr_bframes"], &without = outcomes()["psnr_bframes_no_dump"];
  EXPECT_TRUE(read_file(with.stream) == read_file(without.stream));
  auto ssim_line = [](const std::string &log) {
    size_t at = log.rfind("SSIM Mean Y:");
    return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
  };
  EXPECT_FALSE(ssim_line(with.encode.err).empty()) << with.encode.err;
  EXPECT_EQ(ssim_line(with.encode.err), ssim_line(without.encode.err));
}

// Annex B units of a stream: (type, first_mb_in_slice for slices, size with start code).
struct unit_t {
  int type;
  int first_mb;
  size_t size;
  int pic_struct = -1;  // of a picture timing SEI without HRD delays
};

// pic_struct of the picture timing message of SEI payload bytes (emulation
// prevention included), -1 without one.
int sei_pic_struct(const std::string &s, size_t begin, size_t end) {
  std::string rbsp;
  for (size_t i = begin, zeros = 0; i < end; i++) {
    if (zeros >= 2 && s[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = s[i] == 0 ? zeros + 1 : 0;
    rbsp += s[i];
  }
  for (size_t p = 0; p < rbsp.size() && (uint8_t)rbsp[p] != 0x80;) {
    int type = 0, size = 0;
    while ((uint8_t)rbsp[p] == 255) type += 255, p++;
    type += (uint8_t)rbsp[p++];
    while ((uint8_t)rbsp[p] == 255) size += 255, p++;
    size += (uint8_t)rbsp[p++];
    if (type == 1 && p < rbsp.size()) return (uint8_t)rbsp[p] >> 4;
    p += (size_t)size;
  }
  return -1;
}

std::vector<unit_t> units_of(const std::string &s) {
  std::vector<size_t> starts;  // offsets of start codes (00 00 01, with a leading 00 if present)
  for (size_t i = 0; i + 3 <= s.size(); i++)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
  std::vector<unit_t> out;
  for (size_t k = 0; k < starts.size(); k++) {
    size_t begin = starts[k], end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    size_t header = s[begin] == 0 && s[begin + 1] == 0 && s[begin + 2] == 0 ? begin + 4 : begin + 3;
    unit_t u = {(uint8_t)s[header] & 31, -1, end - begin};
    if (u.type == 1 || u.type == 5) {
      // ue(v) first_mb_in_slice right after the header byte.
      int zeros = 0, bit = 0;
      auto get = [&]() { int b = ((uint8_t)s[header + 1 + bit / 8] >> (7 - bit % 8)) & 1; bit++; return b; };
      while (!get()) zeros++;
      int v = 1;
      for (int i = 0; i < zeros; i++) v = v * 2 + get();
      u.first_mb = v - 1;
    }
    if (u.type == 6) u.pic_struct = sei_pic_struct(s, header + 1, end);
    out.push_back(u);
  }
  return out;
}

// The same encode twice gives the same bytes, with either coder, RD and
// trellis included.
TEST_F(Streams, SameEncodeSameBytes) {
  for (const char *name : {"real_clip_bframes", "rd_subme_10_psy_1_0_15"})
    for (const char *coder : {"", "_cavlc"}) {
      const std::string base = name;
      SCOPED_TRACE(base + coder);
      const std::string first = stream_of(base + coder), again = stream_of(base + "_again" + coder);
      ASSERT_FALSE(first.empty());
      EXPECT_TRUE(first == again);
    }
  EXPECT_LT(stream_of("real_clip_bframes").size(), stream_of("real_clip_bframes_cavlc").size())
      << "CABAC should code this clip in fewer bytes than CAVLC";
}

// The limit as both coders keep it, with and without RD decisions.
void check_slice_size_limit(const std::string &name) {
  SCOPED_TRACE(name);
  std::vector<unit_t> units = units_of(stream_of(name));
  ASSERT_FALSE(units.empty());
  const int mbs = (64 / 16) * (48 / 16);  // the clips of the size-limited cases
  int slices = 0;
  for (size_t i = 0; i < units.size(); i++) {
    if (units[i].first_mb < 0) continue;
    slices++;
    // The macroblocks of this slice: up to the next slice of the picture.
    int next = mbs;
    for (size_t j = i + 1; j < units.size(); j++)
      if (units[j].first_mb >= 0) {
        if (units[j].first_mb > units[i].first_mb) next = units[j].first_mb;
        break;
      }
    if (next - units[i].first_mb > 1) {
      EXPECT_LE(units[i].size, 600u) << "slice at macroblock " << units[i].first_mb;
    }
  }
  EXPECT_GT(slices, 2 * 3) << "a 600-byte limit splits these two noise frames";
}

TEST_F(Streams, SliceSizeLimitHolds) {
  for (const char *name : {"slices_by_size", "rd_slices_by_size"})
    for (const char *coder : {"", "_cavlc"}) check_slice_size_limit(std::string(name) + coder);
}

TEST_F(Streams, AccessUnitsOpenWithDelimiterAndHeaders) {
  std::vector<unit_t> units = units_of(stream_of("aud_and_repeated_headers"));
  std::vector<int> types;
  for (const unit_t &u : units) types.push_back(u.type);
  // Front end headers (SPS, PPS, version SEI are repeated in the stream
  // instead), then per frame: delimiter, on keyframes SPS, PPS, and the
  // version SEI on the first, then the slice.
  std::vector<int> want = {9, 7, 8, 6, 5, 9, 1, 9, 7, 8, 5, 9, 1};
  EXPECT_EQ(types, want);
}

// Picture timing of field pairs: pic_struct as Table D-1 numbers it, in
// coding order (no B-frames): the 3:2 pattern top-bottom-top,
// bottom-top, bottom-top-bottom, top-bottom, and by field order.
TEST_F(Streams, PictureTimingOfFieldPairs) {
  const struct {
    const char *name;
    std::vector<int> pic_struct;
  } cases[] = {
      {"field_pairs_pulldown_32", {5, 4, 6, 3, 5, 4}},
      {"field_pairs_pic_struct_bff", {4, 4, 4}},
      {"field_pairs_pic_struct_tff_cavlc", {3, 3, 3}},
  };
  for (const auto &c : cases) {
    const outcome_t &o = outcomes()[c.name];
    ASSERT_EQ(o.encode.status, 0) << c.name << ": " << o.encode.err;
    std::vector<int> seen;
    for (const unit_t &u : units_of(stream_of(c.name)))
      if (u.pic_struct >= 0) seen.push_back(u.pic_struct);
    EXPECT_EQ(seen, c.pic_struct) << c.name;
  }
}

TEST_F(Streams, PulldownTimesEveryPictureOfAConstantRateFile) {
  const outcome_t &o = outcomes()["pulldown_double"];
  ASSERT_EQ(o.encode.status, 0) << o.encode.err;
  EXPECT_NE(o.encode.err.find("(cfr)"), std::string::npos) << o.encode.err;
  int pictures = 0, seis = 0;
  for (const unit_t &u : units_of(stream_of("pulldown_double"))) {
    pictures += u.type == 1 || u.type == 5;
    seis += u.type == 6;
  }
  EXPECT_EQ(pictures, 4);
  // The version SEI, then picture timing before each picture.
  EXPECT_EQ(seis, pictures + 1);
}

}  // namespace
