// Encodes the frames that the program's local origin hands out with the browser's VideoEncoder
// (config.codec: vp9, vp8, av1 or h264) and sends the encoded chunks back, as raw bytes, in
// order; H.264 in its 'avc' format (length-prefixed NAL units).
//
// config: {base, codec, encoders, prefetch, prefetchBytes, queue, keyEvery, bitrate, bitsPerPixel,
// minBitrate, alphaShare, alphaQuantizer, latencyMode, colorSpace, alphaColorSpace, rateNum,
// rateDen}; a bitrate of 0 means bitsPerPixel for every pixel of every frame, and at least
// minBitrate. base is the origin's address with its
// prefix, ending in "/". The origin hands out frames decoded already, all of the video's size: the
// I420 planes back to back, their size named in the content type ("video/x-raw; format=I420;
// width=W; height=H"), in the colour space config.colorSpace; a frame it answers with 503 is asked
// for again 10 ms later. Frames of format I420A carry an alpha plane (0-255) after the chroma
// planes: their segment gets a second encoder of the same codec, size, rate and key frames, at
// config.alphaShare of the colour's bitrate (VP9: at the quantizer config.alphaQuantizer,
// when it is 0 or more), that encodes the alpha plane as the luma of a
// picture with neutral chroma (config.alphaColorSpace, full range: no conversion), and each
// frame's alpha chunk goes with its colour chunk (chunk/<segment>?key=K&frame=F&alpha=A, the A
// bytes of the alpha chunk last in the body; K is 1 only when both are key frames). Each of the config.encoders encoders runs in a dedicated worker of its
// own, so that they fetch in parallel: it asks for a segment, fetches its frames (config.prefetch
// at once, but no more than config.prefetchBytes of them at the video's size, and one at a time
// until that size is known), makes a VideoFrame of each and encodes it with the exact time of its
// frame number, a key frame first and at least every config.keyEvery frames; after the segment it
// flushes, sends the segment's end with its number of chunks, and asks for the next. A segment
// handed out before the video's size is known has size 0: the size of its first frame decides it,
// and goes to the origin before anything is encoded. Before its first frame, each encoder asks the
// origin for the codec strings of the video's size (codec?width=W&height=H, the preferred first)
// and takes the first that VideoEncoder.isConfigSupported accepts. A segment's first chunk goes to
// chunk/<segment>?key=K&config=N with the N bytes of the encoder's decoder configuration (H.264's
// avcC; none for the other codecs) in front of the chunk's. The promise resolves when no segment is
// left and rejects at the first failure; a size that the encoder refuses, and an encoder's error,
// reject with "the encoder refused WxH: <why> (<codec strings>)" (or "the encoder failed at WxH:
// ..." once it has given chunks).
async (config) => {
  // One encoder's work, in its own worker: this function's text is the worker's script.
  const encodeSegments = async (config) => {
    const base = config.base;

    // The failure of a request that the origin refused, with the origin's reason.
    const refused = async (what, response) => {
      const why = await response.text().catch(() => '');
      return new Error(`${what}: HTTP ${response.status}${why ? `: ${why}` : ''}`);
    };
    const post = async (path, body) => {
      const response = await fetch(base + path, {method: 'POST', body});
      if (!response.ok) throw await refused(path, response);
    };

    const frameTimeUs = (i) => Math.round((i * 1e6 * config.rateDen) / config.rateNum);

    // Frame i of segment: {end: true} after the segment's last frame, else {planes, width,
    // height}. Asked for again, a little later, while the origin answers that too many requests
    // wait (503).
    const fetchFrame = async (segment, i) => {
      let response = await fetch(`${base}frame/${i}?segment=${segment}`);
      while (response.status === 503) {
        await new Promise((resolve) => setTimeout(resolve, 10));
        response = await fetch(`${base}frame/${i}?segment=${segment}`);
      }
      if (response.status === 204) return {end: true};
      if (!response.ok) throw await refused(`frame ${i}`, response);
      const type = response.headers.get('content-type') || '';
      const number = (name) => Number((type.match(new RegExp(`${name}=(\\d+)`)) || [])[1]);
      const [width, height] = [number('width'), number('height')];
      if (!(width > 0 && height > 0)) throw new Error(`frame ${i}: no size in "${type}"`);
      const alpha = /format=I420A\b/.test(type);
      return {planes: await response.arrayBuffer(), width, height, alpha};
    };

    // The segment being encoded and the chain of its uploads, which keeps the chunks in order;
    // the encoder's first error, and the wait for room in the encoder, which an error ends too.
    // encoded: the numbers of the frames given to the encoder and not yet output, in order.
    // colourOut and alphaOut: the chunks of each stream not yet paired with the other's.
    const state = {
      segment: -1,
      chunks: 0,
      uploads: Promise.resolve(),
      error: null,
      wake: null,
      encoded: [],
      alphaEncoded: [],
      colourOut: [],
      alphaOut: [],
    };
    let encoder = null;
    let alphaEncoder = null;  // for frames with an alpha plane
    let alphaPicture = null;  // the alpha encoder's picture: the plane as Y, neutral chroma
    let size = null;  // {width, height} of the video, once the encoder starts
    let encoded = 0;  // chunks that the encoder has given
    let codecs = [];  // the codec strings tried, the one in use first
    let description = new Uint8Array(0);  // the encoder's decoder configuration

    const encoderRoom = () =>
      new Promise((resolve) => {
        state.wake = resolve;
        encoder.addEventListener('dequeue', resolve, {once: true});
        if (alphaEncoder) alphaEncoder.addEventListener('dequeue', resolve, {once: true});
      });
    const encodersFull = () => encoder.encodeQueueSize >= config.queue ||
        (alphaEncoder && alphaEncoder.encodeQueueSize >= config.queue);

    const bytesOf = (chunk) => {
      const bytes = new Uint8Array(chunk.byteLength);
      chunk.copyTo(bytes);
      return bytes;
    };

    // Uploads the chunks of the frames whose streams have both given theirs, in order.
    const sendPaired = () => {
      while (state.colourOut.length > 0 && (!alphaEncoder || state.alphaOut.length > 0)) {
        const colour = state.colourOut.shift();
        const alpha = alphaEncoder ? state.alphaOut.shift() : null;
        if (alpha && alpha.frame !== colour.frame) {
          state.error = state.error ||
              new Error(`the alpha chunk of frame ${alpha.frame} came with frame ${colour.frame}`);
          if (state.wake) state.wake();
          return;
        }
        const key = colour.key && (!alpha || alpha.key);
        let path = `chunk/${state.segment}?key=${key ? 1 : 0}&frame=${colour.frame}`;
        const parts = [colour.bytes];
        if (alpha) {
          path += `&alpha=${alpha.bytes.length}`;
          parts.push(alpha.bytes);
        }
        if (state.chunks === 0) {
          parts.unshift(description);
          path += `&config=${description.length}`;
        }
        const bytes = parts.length === 1 ? parts[0] : new Blob(parts);
        state.chunks++;
        encoded++;
        state.uploads = state.uploads.then(() => post(path, bytes));
      }
    };

    // The failure of the encoder at the video's size, why being the browser's own words.
    const encoderFailure = (why) => {
      const named = `${size.width}x${size.height}`;
      const tried = codecs.join(', ');
      return new Error(encoded === 0 ? `the encoder refused ${named}: ${why} (${tried})`
                                     : `the encoder failed at ${named}: ${why} (${tried})`);
    };
    const checkEncoder = () => {
      if (state.error) throw encoderFailure(`${state.error.name}: ${state.error.message}`);
    };

    const failed = (e) => {
      state.error = state.error || e;
      if (state.wake) state.wake();
    };

    const start = async (width, height, alpha) => {
      size = {width, height};
      const answer = await fetch(`${base}codec?width=${width}&height=${height}`);
      if (!answer.ok) throw new Error(`codec: HTTP ${answer.status}`);
      codecs = await answer.json();
      const settings = {
        width,
        height,
        framerate: config.rateNum / config.rateDen,
        latencyMode: config.latencyMode,
      };
      if (config.codec === 'h264') settings.avc = {format: 'avc'};
      settings.bitrate = config.bitrate > 0
          ? config.bitrate
          : Math.max(config.minBitrate,
                     Math.round(config.bitsPerPixel * width * height * settings.framerate));
      let supported = null;
      for (const codec of codecs) {
        const support = await VideoEncoder.isConfigSupported({...settings, codec});
        if (support.supported) {
          supported = codec;
          break;
        }
      }
      if (!supported) throw encoderFailure('VideoEncoder.isConfigSupported: not supported');
      settings.codec = supported;
      codecs = [supported];
      encoder = new VideoEncoder({
        output: (chunk, metadata) => {
          const given = metadata && metadata.decoderConfig && metadata.decoderConfig.description;
          if (given) {
            description = ArrayBuffer.isView(given)
                ? new Uint8Array(given.buffer, given.byteOffset, given.byteLength).slice()
                : new Uint8Array(given).slice();
          }
          const frame = state.encoded.shift();
          state.colourOut.push({bytes: bytesOf(chunk), key: chunk.type === 'key', frame});
          sendPaired();
        },
        error: failed,
      });
      encoder.configure(settings);
      if (!alpha) return;
      const lumaSize = width * height;
      const chromaSize = Math.ceil(width / 2) * Math.ceil(height / 2);
      alphaPicture = new Uint8Array(lumaSize + 2 * chromaSize).fill(128, lumaSize);
      alphaEncoder = new VideoEncoder({
        output: (chunk) => {
          const frame = state.alphaEncoded.shift();
          state.alphaOut.push({bytes: bytesOf(chunk), key: chunk.type === 'key', frame});
          sendPaired();
        },
        error: failed,
      });
      const alphaSettings = {
        ...settings,
        bitrate: Math.max(config.minBitrate, Math.round(settings.bitrate * config.alphaShare)),
      };
      if (config.alphaQuantizer >= 0 && config.codec === 'vp9') {
        alphaSettings.bitrateMode = 'quantizer';
        delete alphaSettings.bitrate;
      }
      alphaEncoder.configure(alphaSettings);
    };

    // The frame's I420 planes as a VideoFrame at timestamp.
    const rawFrame = (got, timestamp) => new VideoFrame(got.planes, {
      format: 'I420',
      codedWidth: got.width,
      codedHeight: got.height,
      timestamp,
      colorSpace: config.colorSpace,
      transfer: [got.planes],
    });
    // The frame's colour planes and its alpha picture, of I420A planes, as two VideoFrames.
    const alphaFrames = (got, timestamp) => {
      const lumaSize = got.width * got.height;
      const colourSize = lumaSize + 2 * Math.ceil(got.width / 2) * Math.ceil(got.height / 2);
      if (got.planes.byteLength !== colourSize + lumaSize) {
        throw new Error(`an I420A frame of ${got.planes.byteLength} bytes at ${got.width}x${
            got.height}`);
      }
      alphaPicture.set(new Uint8Array(got.planes, colourSize, lumaSize));
      const init = {format: 'I420', codedWidth: got.width, codedHeight: got.height, timestamp};
      return [
        new VideoFrame(new Uint8Array(got.planes, 0, colourSize),
                       {...init, colorSpace: config.colorSpace}),
        new VideoFrame(alphaPicture, {...init, colorSpace: config.alphaColorSpace}),
      ];
    };

    const encodeSegment = async (plan) => {
      state.segment = plan.first;
      state.chunks = 0;
      state.uploads = Promise.resolve();
      state.colourOut = [];
      state.alphaOut = [];
      const pending = [];
      let next = plan.first;
      const ahead = (width, height) => Math.max(
          1, Math.min(config.prefetch, Math.floor(config.prefetchBytes / (1.5 * width * height))));
      let limit = plan.width > 0 ? ahead(plan.width, plan.height) : 1;
      const fetchMore = () => {
        while (pending.length < limit && next < plan.first + plan.count) {
          pending.push(fetchFrame(plan.first, next++));
        }
      };
      fetchMore();
      let sinceKey = -1;  // frames since the last key frame; -1 before the first
      for (let i = plan.first; pending.length > 0; i++) {
        const got = await pending.shift();
        if (got.end) break;
        if (!encoder) {
          const {width, height} = plan.width > 0 ? plan : got;
          await start(width, height, got.alpha);
          if (plan.width === 0) {
            await post(`size/${plan.first}?width=${width}&height=${height}`, '');
          }
          limit = ahead(width, height);
        }
        fetchMore();
        if (got.alpha !== Boolean(alphaEncoder)) {
          throw new Error(`frame ${i} ${got.alpha ? 'has' : 'has no'} alpha, unlike the first`);
        }
        const [frame, alphaFrame] =
            got.alpha ? alphaFrames(got, frameTimeUs(i)) : [rawFrame(got, frameTimeUs(i)), null];
        const key = sinceKey < 0 || sinceKey >= config.keyEvery;
        while (!state.error && encodersFull()) await encoderRoom();
        checkEncoder();  // a closed encoder would only say that it is closed
        state.encoded.push(i);
        encoder.encode(frame, {keyFrame: key});
        frame.close();
        if (alphaFrame) {
          state.alphaEncoded.push(i);
          const options = {keyFrame: key};
          if (config.alphaQuantizer >= 0 && config.codec === 'vp9') {
            options.vp9 = {quantizer: config.alphaQuantizer};
          }
          alphaEncoder.encode(alphaFrame, options);
          alphaFrame.close();
        }
        sinceKey = key ? 1 : sinceKey + 1;
      }
      await Promise.allSettled(pending);
      for (const each of [encoder, alphaEncoder]) {
        if (!each) continue;
        await each.flush().catch((e) => {
          state.error = state.error || e;
        });
      }
      checkEncoder();
      await state.uploads;
      await post(`end/${plan.first}?chunks=${state.chunks}`, '');
    };

    try {
      for (;;) {
        const response = await fetch(`${base}segment`);
        if (!response.ok) throw new Error(`segment: HTTP ${response.status}`);
        const plan = await response.json();
        if (plan.end) return;
        await encodeSegment(plan);
      }
    } finally {
      for (const each of [encoder, alphaEncoder]) {
        if (each && each.state !== 'closed') each.close();
      }
    }
  };

  if (typeof VideoEncoder === 'undefined') throw new Error('no VideoEncoder in this page');
  const source = `onmessage = async (message) => {
    try {
      await (${encodeSegments})(message.data);
      postMessage({});
    } catch (e) {
      postMessage({error: e instanceof Error ? e.message : String(e)});
    }
  };`;
  const url = URL.createObjectURL(new Blob([source], {type: 'text/javascript'}));
  const workers = [];
  const run = () => new Promise((resolve, reject) => {
    const worker = new Worker(url);
    workers.push(worker);
    worker.onmessage = ({data}) => (data.error ? reject(new Error(data.error)) : resolve());
    worker.onerror = (e) => reject(new Error(e.message));
    worker.postMessage(config);
  });
  try {
    await Promise.all(Array.from({length: config.encoders}, run));
  } finally {
    for (const worker of workers) worker.terminate();
    URL.revokeObjectURL(url);
  }
  return 'done';
}
