// Encodes the frames that the program's local origin hands out with the browser's VideoEncoder
// (config.codec: vp9, vp8, av1 or h264) and sends the encoded chunks back, as raw bytes, in
// order; H.264 in its 'avc' format (length-prefixed NAL units).
//
// config: {base, codec, encoders, prefetch, prefetchBytes, queue, keyEvery, bitrate, bitsPerPixel,
// minBitrate, latencyMode, colorSpace, rateNum, rateDen}; a bitrate of 0 means bitsPerPixel for
// every pixel of every frame, and at least minBitrate. base is the origin's address with its
// prefix, ending in "/". The origin hands out frames decoded already, all of the video's size: the
// I420 planes back to back, their size named in the content type ("video/x-raw; format=I420;
// width=W; height=H"), in the colour space config.colorSpace; a frame it answers with 503 is asked
// for again 10 ms later. Each of the config.encoders encoders runs in a dedicated worker of its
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
      return {planes: await response.arrayBuffer(), width, height};
    };

    // The segment being encoded and the chain of its uploads, which keeps the chunks in order;
    // the encoder's first error, and the wait for room in the encoder, which an error ends too.
    // encoded: the numbers of the frames given to the encoder and not yet output, in order.
    const state =
        {segment: -1, chunks: 0, uploads: Promise.resolve(), error: null, wake: null, encoded: []};
    let encoder = null;
    let size = null;  // {width, height} of the video, once the encoder starts
    let encoded = 0;  // chunks that the encoder has given
    let codecs = [];  // the codec strings tried, the one in use first
    let description = new Uint8Array(0);  // the encoder's decoder configuration

    const encoderRoom = () =>
      new Promise((resolve) => {
        state.wake = resolve;
        encoder.addEventListener('dequeue', resolve, {once: true});
      });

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

    const start = async (width, height) => {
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
          let bytes = new Uint8Array(chunk.byteLength);
          chunk.copyTo(bytes);
          const frame = state.encoded.shift();
          let path = `chunk/${state.segment}?key=${chunk.type === 'key' ? 1 : 0}&frame=${frame}`;
          if (state.chunks === 0) {
            const joined = new Uint8Array(description.length + bytes.length);
            joined.set(description);
            joined.set(bytes, description.length);
            bytes = joined;
            path += `&config=${description.length}`;
          }
          state.chunks++;
          encoded++;
          state.uploads = state.uploads.then(() => post(path, bytes));
        },
        error: (e) => {
          state.error = state.error || e;
          if (state.wake) state.wake();
        },
      });
      encoder.configure(settings);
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

    const encodeSegment = async (plan) => {
      state.segment = plan.first;
      state.chunks = 0;
      state.uploads = Promise.resolve();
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
          await start(width, height);
          if (plan.width === 0) {
            await post(`size/${plan.first}?width=${width}&height=${height}`, '');
          }
          limit = ahead(width, height);
        }
        fetchMore();
        const frame = rawFrame(got, frameTimeUs(i));
        const key = sinceKey < 0 || sinceKey >= config.keyEvery;
        while (!state.error && encoder.encodeQueueSize >= config.queue) await encoderRoom();
        checkEncoder();  // a closed encoder would only say that it is closed
        state.encoded.push(i);
        encoder.encode(frame, {keyFrame: key});
        frame.close();
        sinceKey = key ? 1 : sinceKey + 1;
      }
      await Promise.allSettled(pending);
      if (encoder) {
        await encoder.flush().catch((e) => {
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
      if (encoder && encoder.state !== 'closed') encoder.close();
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
