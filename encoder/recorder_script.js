// Records an off-screen canvas as WebM/VP9 and sends the recording through the page binding.
// Evaluates to the controller {addFrame, stop}.
//
// Every frame drawn reaches the recording: the canvas capture loses frames drawn in quick
// succession, and the media recorder drops frames when too many wait for its encoder, so a
// frame is drawn only after the recorder has written the previous one out.
// The frames written out are counted in the WebM stream itself, which requestData brings to the
// page at once. Nothing waits for timers or animation frames, which hidden pages may throttle.
(() => {
  const kMaxWaiting = 4;  // frames held in the page before addFrame keeps its caller waiting
  const kFrameTimeoutMs = 3000;  // bounds the wait for a frame that the recorder never writes

  const canvas = document.createElement('canvas');
  canvas.width = {{.Width}};
  canvas.height = {{.Height}};
  const context = canvas.getContext('2d');
  const stream = canvas.captureStream(0);
  const track = stream.getVideoTracks()[0];
  const bitrate = {{.VideoBitsPerSecond}};  // 0: the recorder's own choice
  const options = {mimeType: 'video/webm;codecs=vp9'};
  if (bitrate > 0) options.videoBitsPerSecond = bitrate;
  const recorder = new MediaRecorder(stream, options);

  // Promises resolved at the next notify().
  const notifier = () => {
    let waiters = [];
    return {
      next: () => new Promise((resolve) => waiters.push(resolve)),
      notify: () => waiters.splice(0).forEach((resolve) => resolve()),
    };
  };

  // Sending: recorded data is collected and sent in order about once per chunk interval; the
  // last message, sent when the recorder has stopped, alone has done set.
  const base64Of = (blob) => new Promise((resolve) => {
    const reader = new FileReader();
    reader.onloadend = () => {
      const url = String(reader.result);
      const comma = url.indexOf(',');
      resolve(comma < 0 ? '' : url.slice(comma + 1));
    };
    reader.readAsDataURL(blob);
  });
  let parts = [];
  let sentAt = performance.now();
  let sending = Promise.resolve();
  const send = (done) => {
    const blob = new Blob(parts);
    parts = [];
    sentAt = performance.now();
    sending = sending.then(() => base64Of(blob))
        .then((data) => {{.BindingName}}(JSON.stringify({data, done})));
  };

  // Counting: the element headers of the WebM stream are walked, entering the Segment and
  // Cluster elements and skipping all others; each SimpleBlock or BlockGroup is one frame.
  const kEntered = [0x18538067, 0x1f43b675];
  const kFrames = [0xa3, 0xa0];
  let written = 0;
  let skip = 0;  // bytes of the current element still to come
  let rest = new Uint8Array(0);  // an element header cut off by the end of a piece
  const varInt = (bytes, pos) => {  // {raw, value, end}, or null when incomplete
    const length = Math.clz32(bytes[pos]) - 23;
    if (length > 8 || pos + length > bytes.length) return null;
    let raw = 0;
    let value = bytes[pos] & (0xff >> length);
    for (let i = 0; i < length; i++) raw = raw * 256 + bytes[pos + i];
    for (let i = 1; i < length; i++) value = value * 256 + bytes[pos + i];
    return {raw, value, end: pos + length};
  };
  const count = (piece) => {
    const bytes = new Uint8Array(rest.length + piece.length);
    bytes.set(rest);
    bytes.set(piece, rest.length);
    let pos = 0;
    for (;;) {
      const skipped = Math.min(skip, bytes.length - pos);
      pos += skipped;
      skip -= skipped;
      const id = skip === 0 && pos < bytes.length && varInt(bytes, pos);
      const size = id && id.end < bytes.length && varInt(bytes, id.end);
      if (!size) break;
      pos = size.end;
      if (kFrames.includes(id.raw)) written++;
      if (!kEntered.includes(id.raw)) skip = size.value;
    }
    rest = bytes.slice(pos);
  };

  const counted = notifier();
  let counting = Promise.resolve();
  recorder.ondataavailable = (event) => {
    const data = event.data;
    if (data.size > 0) {
      parts.push(data);
      counting = counting.then(() => data.arrayBuffer()).then((b) => count(new Uint8Array(b)));
    }
    counting = counting.catch(() => {}).then(counted.notify);
    const due = performance.now() - sentAt >= {{.ChunkInterval}};
    if (due && parts.length > 0 && recorder.state === 'recording') send(false);
  };
  recorder.onstop = () => {
    send(true);
    stream.getTracks().forEach((t) => t.stop());
  };
  recorder.start({{.ChunkInterval}});

  // Waits until the recorder has written out `frames` frames, or gives up on the last ones.
  const recorded = async (frames) => {
    const since = performance.now();
    while (written < frames && recorder.state === 'recording' &&
           performance.now() - since < kFrameTimeoutMs) {
      const next = counted.next();
      recorder.requestData();
      await next;
    }
  };
  const draw = (image) => {
    context.drawImage(image, 0, 0, canvas.width, canvas.height);
    image.close();
    track.requestFrame();
    return recorded(written + 1);
  };
  const decode = (dataURL) =>
      fetch(dataURL).then((response) => response.blob()).then((blob) => createImageBitmap(blob));

  // Frames are drawn one after another in the order added; one that does not decode is skipped.
  let chain = Promise.resolve();
  let waiting = 0;
  const finished = notifier();
  const done = () => {
    waiting--;
    finished.notify();
  };
  return {
    // Resolves when the page has room for another frame.
    async addFrame(dataURL) {
      waiting++;
      const image = decode(dataURL);
      image.catch(() => {});
      chain = chain.then(() => image).then(draw).catch(() => {}).then(done);
      while (waiting >= kMaxWaiting) await finished.next();
    },
    stop() {
      if (recorder.state === 'inactive') return;
      chain.then(() => {
        if (recorder.state !== 'inactive') recorder.stop();
      });
    },
  };
})()
