// Encodes the frames that the program's local origin hands out with the browser's VideoEncoder
// (VP9) and sends the encoded chunks back, as raw bytes, in order.
//
// config: {base, encoders, prefetch, queue, keyEvery, bitrate, bitsPerPixel, latencyMode,
// rateNum, rateDen}; a bitrate of 0 means bitsPerPixel for every pixel of every frame. base is the
// origin's address with its prefix, ending in "/". Each of the config.encoders workers asks for
// a segment, fetches its frames (config.prefetch at once, decoded while it draws), draws each on
// its canvas at the segment's size, and encodes it with the exact time of its frame number, a key
// frame first and at least every config.keyEvery frames; after the segment it flushes, sends the
// segment's end with its number of chunks, and asks for the next. A frame that does not decode is
// skipped. The promise resolves when no segment is left and rejects at the first failure.
async (config) => {
  const base = config.base;

  const post = async (path, body) => {
    const response = await fetch(base + path, {method: 'POST', body});
    if (!response.ok) throw new Error(`${path}: HTTP ${response.status}`);
  };

  const frameTimeUs = (i) => Math.round((i * 1e6 * config.rateDen) / config.rateNum);

  // Frame i decoded: {end: true} after the last frame, {image: null} when it does not decode.
  const fetchImage = async (i) => {
    const response = await fetch(`${base}frame/${i}`);
    if (response.status === 204) return {end: true};
    if (!response.ok) throw new Error(`frame ${i}: HTTP ${response.status}`);
    const blob = await response.blob();
    try {
      return {image: await createImageBitmap(blob)};
    } catch (e) {
      return {image: null};
    }
  };

  const encoderRoom = (encoder) =>
    new Promise((resolve) => encoder.addEventListener('dequeue', resolve, {once: true}));

  const worker = async () => {
    // The segment being encoded and the chain of its uploads, which keeps the chunks in order.
    const state = {segment: -1, chunks: 0, uploads: Promise.resolve(), error: null};
    let encoder = null;
    let canvas = null;
    let context = null;

    const start = (plan) => {
      canvas = new OffscreenCanvas(plan.width, plan.height);
      context = canvas.getContext('2d');
      encoder = new VideoEncoder({
        output: (chunk) => {
          const bytes = new Uint8Array(chunk.byteLength);
          chunk.copyTo(bytes);
          const path = `chunk/${state.segment}?key=${chunk.type === 'key' ? 1 : 0}`;
          state.chunks++;
          state.uploads = state.uploads.then(() => post(path, bytes));
        },
        error: (e) => {
          state.error = e;
        },
      });
      const settings = {
        codec: 'vp09.00.10.08',
        width: plan.width,
        height: plan.height,
        framerate: config.rateNum / config.rateDen,
        latencyMode: config.latencyMode,
      };
      settings.bitrate = config.bitrate > 0
          ? config.bitrate
          : Math.round(config.bitsPerPixel * plan.width * plan.height * settings.framerate);
      encoder.configure(settings);
    };

    const encodeSegment = async (plan) => {
      state.segment = plan.segment;
      state.chunks = 0;
      state.uploads = Promise.resolve();
      const pending = [];
      let next = plan.first;
      const fetchNext = () => {
        if (next < plan.first + plan.count) pending.push(fetchImage(next++));
      };
      for (let k = 0; k < config.prefetch; k++) fetchNext();
      let sinceKey = -1;  // frames since the last key frame; -1 before the first
      for (let i = plan.first; pending.length > 0; i++) {
        const got = await pending.shift();
        if (got.end) break;
        fetchNext();
        if (!got.image) continue;
        context.clearRect(0, 0, canvas.width, canvas.height);
        context.drawImage(got.image, 0, 0, canvas.width, canvas.height);
        got.image.close();
        const frame = new VideoFrame(canvas, {timestamp: frameTimeUs(i)});
        const key = sinceKey < 0 || sinceKey >= config.keyEvery;
        while (encoder.encodeQueueSize >= config.queue) await encoderRoom(encoder);
        encoder.encode(frame, {keyFrame: key});
        frame.close();
        sinceKey = key ? 1 : sinceKey + 1;
        if (state.error) throw state.error;
      }
      await Promise.allSettled(pending);
      await encoder.flush();
      if (state.error) throw state.error;
      await state.uploads;
      await post(`end/${plan.segment}?chunks=${state.chunks}`, '');
    };

    try {
      for (;;) {
        const response = await fetch(`${base}segment`);
        if (!response.ok) throw new Error(`segment: HTTP ${response.status}`);
        const plan = await response.json();
        if (plan.end) return;
        if (!encoder) start(plan);
        await encodeSegment(plan);
      }
    } finally {
      if (encoder && encoder.state !== 'closed') encoder.close();
    }
  };

  if (typeof VideoEncoder === 'undefined') throw new Error('no VideoEncoder in this page');
  await Promise.all(Array.from({length: config.encoders}, worker));
  return 'done';
}
