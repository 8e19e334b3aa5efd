// Records an off-screen canvas as WebM (VP9, VP8 or AV1, as the type asked for says) and sends the recording through the page binding.
// Evaluates to the controller {addPiece, addFrame, stop}.
//
// Every frame drawn reaches the recording: the canvas capture loses frames drawn in quick
// succession, and the media recorder drops frames when too many wait for its encoder, so a
// frame is drawn only after the recorder has written the previous one out, however long that
// takes (the program watches the page for signs of life meanwhile).
// The frames written out are counted in the WebM stream itself, which requestData brings to the
// page at once. Nothing waits for timers or animation frames, which hidden pages may throttle.
//
// The canvas capture drops a frame drawn within about a millisecond of the one before it (small
// frames come that fast: 2 of 120 frames of 64x48 on a quiet machine, more under load), and
// requestFrame alone does not capture it again: only a new draw does. So frames are drawn at
// least kMinFrameGap apart, and a frame that the capture has not delivered within kCaptureWait
// is drawn again, the canvas onto itself, and requested again. The capture is watched on a clone
// of the captured track, whose frames a MediaStreamTrackProcessor counts.
//
// The recording starts at the first frame that decodes and has a size: the video has that size,
// and frames before it are skipped. A recorder that refuses the size fails the recording: every
// later call rejects with the recorder's error.
(() => {
  const kMaxWaiting = 4;  // frames held in the page before addFrame keeps its caller waiting
  const kMinFrameGap = 2;  // milliseconds between two draws; the capture drops frames within 1.2
  const kCaptureWait = 1000;  // milliseconds; a capture comes within 1 ms, under load within 50

  const canvas = document.createElement('canvas');
  canvas.width = {{.Width}};
  canvas.height = {{.Height}};
  // A colour every frame is drawn over, on an opaque canvas whose recording has no alpha; or
  // none, and a transparent image keeps its alpha.
  const background = '{{.Background}}';
  const context = canvas.getContext('2d', {alpha: background === ''});
  let track = null;  // of the captured stream, once recording
  let captured = 0;  // frames the capture has delivered, when watched
  let watching = false;  // whether the capture is watched
  let drawnAt = -Infinity;  // when the last frame was drawn
  let recorder = null;  // once recording
  let failure = '';  // why the recording failed, once it has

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

  // <frame counter>
  // Counts the frames of a WebM stream given piece by piece: the element headers are walked,
  // entering the Segment and Cluster elements and skipping all others; each SimpleBlock or
  // BlockGroup is one frame. Bytes that are no element header (an identifier or size longer
  // than 8 bytes, or an element of unknown size other than Segment and Cluster) lose the place:
  // the walk goes on at the next Cluster's identifier, so that what it holds stays bounded.
  const frameCounter = () => {
    const kSegment = 0x18538067;
    const kCluster = 0x1f43b675;
    const kClusterBytes = [0x1f, 0x43, 0xb6, 0x75];
    const kFrames = [0xa3, 0xa0];
    let frames = 0;
    let skip = 0;  // bytes of the current element still to come
    let rest = new Uint8Array(0);  // an element header cut off by the end of a piece
    let lost = false;  // looking for the next Cluster
    // {raw, value, end, unknown} for the variable-length number at pos; null when incomplete,
    // undefined when invalid.
    const varInt = (bytes, pos) => {
      const length = Math.clz32(bytes[pos]) - 23;
      if (length > 8) return undefined;
      if (pos + length > bytes.length) return null;
      let raw = 0;
      let value = bytes[pos] & (0xff >> length);
      let unknown = value === (0xff >> length);
      for (let i = 0; i < length; i++) raw = raw * 256 + bytes[pos + i];
      for (let i = 1; i < length; i++) {
        value = value * 256 + bytes[pos + i];
        unknown = unknown && bytes[pos + i] === 0xff;
      }
      return {raw, value, end: pos + length, unknown};
    };
    // The offset of the next Cluster identifier at or after pos, or where a cut-off one may
    // begin.
    const nextCluster = (bytes, pos) => {
      for (let i = pos; i < bytes.length; i++) {
        let j = 0;
        while (j < 4 && i + j < bytes.length && bytes[i + j] === kClusterBytes[j]) j++;
        if (j === 4 || i + j === bytes.length) return {at: i, found: j === 4};
      }
      return {at: bytes.length, found: false};
    };
    const count = (piece) => {
      const bytes = new Uint8Array(rest.length + piece.length);
      bytes.set(rest);
      bytes.set(piece, rest.length);
      let pos = 0;
      for (;;) {
        if (lost) {
          const next = nextCluster(bytes, pos);
          pos = next.at;
          if (!next.found) break;
          lost = false;
        }
        const skipped = Math.min(skip, bytes.length - pos);
        pos += skipped;
        skip -= skipped;
        if (skip > 0 || pos >= bytes.length) break;
        const id = varInt(bytes, pos);
        const size = id && (id.end < bytes.length ? varInt(bytes, id.end) : null);
        if (id === undefined || size === undefined ||
            (size && size.unknown && id.raw !== kSegment && id.raw !== kCluster)) {
          lost = true;
          pos++;
          continue;
        }
        if (!size) break;
        pos = size.end;
        if (kFrames.includes(id.raw)) frames++;
        if (id.raw !== kSegment && id.raw !== kCluster) skip = size.value;
      }
      rest = bytes.slice(pos);
    };
    return {count, frames: () => frames};
  };
  // </frame counter>

  const counter = frameCounter();
  const counted = notifier();
  let counting = Promise.resolve();
  const onData = (event) => {
    const data = event.data;
    if (data.size > 0) {
      parts.push(data);
      counting = counting.then(() => data.arrayBuffer())
          .then((b) => counter.count(new Uint8Array(b)));
    }
    counting = counting.catch(() => {}).then(counted.notify);
    const due = performance.now() - sentAt >= {{.ChunkInterval}};
    if (due && parts.length > 0 && recorder.state === 'recording') send(false);
  };

  // Starts recording at the size of the first frame: a size the recorder cannot record fails
  // the recording, with the recorder's error. The canvas capture cuts sides over 16384 pixels
  // (the most VP9 records) without a word, so such sizes are refused here.
  const kMaxSide = 16384;
  let stopped = null;  // resolved when the recorder has stopped, after its last data
  const start = (width, height) => {
    if (width > kMaxSide || height > kMaxSide) {
      failure = `the recorder refused ${width}x${height}: sides over ${kMaxSide} are not recorded`;
      return;
    }
    const mimeType = '{{.MimeType}}';
    if (!MediaRecorder.isTypeSupported(mimeType)) {
      failure = `the recorder refused ${mimeType}: this browser's media recorder does not record it`;
      return;
    }
    canvas.width = width;
    canvas.height = height;
    const stream = canvas.captureStream(0);
    track = stream.getVideoTracks()[0];
    watchCapture(stream);
    const settings = {mimeType};
    const bitrate = {{.VideoBitsPerSecond}};  // 0: the recorder's own choice
    if (bitrate > 0) settings.videoBitsPerSecond = bitrate;
    recorder = new MediaRecorder(stream, settings);
    recorder.ondataavailable = onData;
    recorder.onerror = (event) => {
      const error = event.error;
      failure = `the recorder refused ${width}x${height}: ` +
          (error ? `${error.name}: ${error.message}` : 'unknown error');
      counted.notify();
    };
    stopped = new Promise((resolve) => {
      recorder.onstop = () => {
        send(true);
        stream.getTracks().forEach((t) => t.stop());
        resolve();
      };
    });
    recorder.start({{.ChunkInterval}});
  };

  // Counts the frames captured on a clone of the stream's track, added to the stream so that it
  // stops with it. Without a track processor, nothing is watched.
  const watchCapture = (stream) => {
    if (typeof MediaStreamTrackProcessor !== 'function') return;
    const clone = track.clone();
    stream.addTrack(clone);
    // Room for more frames than are ever drawn at once, so that none is dropped unread.
    const processor = new MediaStreamTrackProcessor({track: clone, maxBufferSize: 8});
    const reader = processor.readable.getReader();
    const read = () => reader.read().then(({value, done}) => {
      if (done) return;
      value.close();
      captured++;
      read();
    });
    read().catch(() => {});
    watching = true;
  };

  // Resolves in a task of its own, after the tasks already queued (the program's calls among
  // them), without the timer clamping of hidden pages.
  const channel = new MessageChannel();
  const nextTask = () => new Promise((resolve) => {
    channel.port1.onmessage = resolve;
    channel.port2.postMessage(0);
  });

  // Draws the canvas again as it is, so that the capture takes it.
  const redraw = () => {
    context.globalCompositeOperation = 'copy';
    context.drawImage(canvas, 0, 0);
    context.globalCompositeOperation = 'source-over';
    track.requestFrame();
  };
  // Waits until the recorder has written out `frames` frames, or has ended; the canvas is drawn
  // again while fewer than `capture` frames have been captured for kCaptureWait. Between two
  // requests for data, the page's other tasks (the frames arriving) have their turn.
  const recorded = async (frames, capture) => {
    let requestedAt = performance.now();
    while (counter.frames() < frames && recorder.state === 'recording') {
      if (watching && captured < capture && performance.now() - requestedAt >= kCaptureWait) {
        redraw();
        requestedAt = performance.now();
      }
      const next = counted.next();
      recorder.requestData();
      await next;
      if (counter.frames() < frames) await nextTask();
    }
  };
  let skipped = [];  // the numbers of the frames skipped and not yet reported
  let drawn = 0;  // frames drawn
  const draw = async (image, number) => {
    if (!recorder && image.width > 0 && image.height > 0 && !failure) {
      try {
        start(image.width, image.height);
      } catch (error) {
        failure = `the recorder cannot record ${image.width}x${image.height}: ${error}`;
      }
    }
    if (!recorder || failure || recorder.state !== 'recording') {
      image.close();
      if (!failure) skipped.push(number);
      return;
    }
    while (performance.now() - drawnAt < kMinFrameGap) await nextTask();
    if (background) {
      context.fillStyle = background;
      context.fillRect(0, 0, canvas.width, canvas.height);
    } else {
      context.clearRect(0, 0, canvas.width, canvas.height);
    }
    context.drawImage(image, 0, 0, canvas.width, canvas.height);
    image.close();
    track.requestFrame();
    drawnAt = performance.now();
    drawn++;
    return recorded(counter.frames() + 1, drawn);
  };
  const decode = (dataURL) =>
      fetch(dataURL).then((response) => response.blob()).then((blob) => createImageBitmap(blob));
  // The image of a frame's decoded parts (Uint8Arrays); a part that did not decode fails it.
  const decodeParts = (parts, type) => parts.every((part) => part instanceof Uint8Array) ?
      createImageBitmap(new Blob(parts, {type})) :
      Promise.reject(new Error('a piece of the frame is not base64'));
  // The bytes of base64 text; null when it is none.
  const bytesOf = (base64) => {
    try {
      return Uint8Array.fromBase64(base64);
    } catch (error) {
      return null;
    }
  };

  // Frames are drawn one after another in the order added; one that does not decode is skipped.
  let chain = Promise.resolve();
  let waiting = 0;
  const finished = notifier();
  const done = () => {
    waiting--;
    finished.notify();
    // No frame is waiting: what was recorded goes out now rather than with a later frame.
    if (waiting === 0 && parts.length > 0 && recorder && recorder.state === 'recording') {
      send(false);
    }
  };
  // The beginning of the next frame's data URL, each piece decoded on arrival (they end on
  // base64 group boundaries), and the image type its first piece names.
  let pieces = [];
  let type = '';
  // What the calls resolve with: the numbers of the frames skipped since the last report, and
  // whether the recording has begun.
  const report = () => {
    if (failure) throw new Error(failure);
    return {skipped: skipped.splice(0), recording: recorder !== null};
  };
  return {
    // Keeps the bytes of piece as the part `index` (from 0) of the next frame's data URL.
    addPiece(piece, index) {
      if (index === 0) {
        const comma = piece.indexOf(',');
        type = piece.slice('data:'.length, piece.indexOf(';'));
        piece = piece.slice(comma + 1);
      }
      pieces[index] = bytesOf(piece);
    },
    // Adds the frame whose data URL is the first `cut` pieces followed by last. Resolves when
    // the page has room for another frame.
    async addFrame(last, number, cut) {
      const held = Array.from({length: cut || 0}, (_, i) => pieces[i]);
      pieces = [];
      let image;
      try {
        image = held.length > 0 ? decodeParts([...held, bytesOf(last)], type) : decode(last);
      } catch (error) {  // longer than the longest text
        image = Promise.reject(error);
      }
      waiting++;
      image.catch(() => {});
      chain = chain.then(() => image)
          .then((bitmap) => draw(bitmap, number), () => { skipped.push(number); })
          .catch(() => {})
          .then(done);
      while (waiting >= kMaxWaiting && !failure) await finished.next();
      return report();
    },
    // Stops the recorder after the frames added before; resolves when they have been handled
    // and the recorder has stopped (on its own, after an error, which comes first).
    async stop() {
      await chain;
      if (recorder) {
        if (recorder.state !== 'inactive') recorder.stop();
        await stopped;
      }
      return report();
    },
  };
})()
