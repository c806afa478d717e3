// Writes short Ogg Vorbis streams into the fuzz corpus folder given on the
// command line: mono at 8000 Hz and stereo at 22050 Hz, a few hundred frames
// of tones each, encoded at the lowest quality to stay small; and two chains
// of three mono links whose third has a broken identification header or is
// some other codec's stream (either shows libvorbisfile's own leak on a
// failed open, see lsan.supp).
// Built with -DENABLE_FUZZ=ON; tests/fuzz/make_corpus.py --ogg-tool runs it.
#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// `breakIdHeader`: the first header packet claims zero channels, so that
// the library refuses the link while the pages stay intact.
std::vector<unsigned char> Encode(int channels, long rate, int frames, int serial = 1, bool breakIdHeader = false) {
  vorbis_info info;
  vorbis_info_init(&info);
  if (vorbis_encode_init_vbr(&info, channels, rate, -0.1f) != 0) {
    std::fprintf(stderr, "encoder refuses %d channels at %ld Hz\n", channels, rate);
    std::exit(1);
  }
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_dsp_state dsp;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block block;
  vorbis_block_init(&dsp, &block);
  ogg_stream_state stream;
  ogg_stream_init(&stream, serial);

  std::vector<unsigned char> out;
  ogg_page page;
  auto append = [&out](const ogg_page& p) {
    out.insert(out.end(), p.header, p.header + p.header_len);
    out.insert(out.end(), p.body, p.body + p.body_len);
  };

  ogg_packet header, commentPacket, codebooks;
  vorbis_analysis_headerout(&dsp, &comment, &header, &commentPacket, &codebooks);
  std::vector<unsigned char> id(header.packet, header.packet + header.bytes);
  // Byte 11 of the identification header is the channel count.
  if (breakIdHeader) id[11] = 0;
  header.packet = id.data();
  ogg_stream_packetin(&stream, &header);
  ogg_stream_packetin(&stream, &commentPacket);
  ogg_stream_packetin(&stream, &codebooks);
  while (ogg_stream_flush(&stream, &page) != 0) append(page);

  float** buffer = vorbis_analysis_buffer(&dsp, frames);
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      const double pitch = c == 0 ? 440.0 : 660.0;
      buffer[c][i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * pitch * i / rate));
    }
  }
  vorbis_analysis_wrote(&dsp, frames);
  vorbis_analysis_wrote(&dsp, 0);

  ogg_packet packet;
  while (vorbis_analysis_blockout(&dsp, &block) == 1) {
    vorbis_analysis(&block, nullptr);
    vorbis_bitrate_addblock(&block);
    while (vorbis_bitrate_flushpacket(&dsp, &packet) == 1) {
      ogg_stream_packetin(&stream, &packet);
      while (ogg_stream_pageout(&stream, &page) != 0) append(page);
    }
  }
  while (ogg_stream_flush(&stream, &page) != 0) append(page);

  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  return out;
}

// A one-page stream of some other codec.
std::vector<unsigned char> Foreign(int serial) {
  ogg_stream_state stream;
  ogg_stream_init(&stream, serial);
  unsigned char body[] = {0x7F, 'N', 'O', 'T', 'V', 'O', 'R', 'B', 'I', 'S'};
  ogg_packet packet{};
  packet.packet = body;
  packet.bytes = sizeof body;
  packet.b_o_s = 1;
  packet.e_o_s = 1;
  ogg_stream_packetin(&stream, &packet);
  std::vector<unsigned char> out;
  ogg_page page;
  while (ogg_stream_flush(&stream, &page) != 0) {
    out.insert(out.end(), page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
  }
  ogg_stream_clear(&stream);
  return out;
}

void Write(const std::string& path, const std::vector<unsigned char>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  Write(dir + "/vorbis_mono_8000.ogg", Encode(1, 8000, 300));
  Write(dir + "/vorbis_stereo_22050.ogg", Encode(2, 22050, 400));
  std::vector<unsigned char> chain = Encode(1, 8000, 200, 1);
  for (const auto& link : {Encode(1, 8000, 200, 2), Encode(1, 8000, 200, 3, /*breakIdHeader=*/true)}) {
    chain.insert(chain.end(), link.begin(), link.end());
  }
  Write(dir + "/vorbis_chain_broken_third_link.ogg", chain);
  std::vector<unsigned char> foreign = Encode(1, 8000, 200, 1);
  for (const auto& link : {Encode(1, 8000, 200, 2), Foreign(3)}) foreign.insert(foreign.end(), link.begin(), link.end());
  Write(dir + "/vorbis_chain_third_not_vorbis.ogg", foreign);
  return 0;
}
