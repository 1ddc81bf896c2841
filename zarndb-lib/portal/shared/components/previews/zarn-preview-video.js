// Video preview: the audio preview's streaming media element, as a video.

import { ZarnPreviewAudio } from './zarn-preview-audio.js';

export class ZarnPreviewVideo extends ZarnPreviewAudio {
  static mediaTag = 'video';
}

if (!customElements.get('zarn-preview-video')) customElements.define('zarn-preview-video', ZarnPreviewVideo);
