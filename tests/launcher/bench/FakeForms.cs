// A stand-in for the part of Windows Forms that the launcher script uses, so the
// script runs unchanged under PowerShell on Linux. Controls keep their state in
// plain fields; every property the script sets, and every user event the test
// sends, lands in one ordered journal. Nothing here draws or pumps real messages:
// Form.ShowDialog hands control to the test's scenario, and
// Application.DoEvents fires the events that the test scheduled for that pump.

using System;
using System.Collections;
using System.Collections.Generic;
using System.ComponentModel;
using System.Drawing;
using System.Management.Automation;

namespace FormsBench
{
    public static class BuildInfo
    {
        // Stamped at load time so a changed source is noticed in a live session.
        public const string SourceHash = "@SOURCE_HASH@";
    }

    public enum EntryKind { Set, Call, Event }

    public sealed class JournalEntry
    {
        internal JournalEntry(long seq, EntryKind kind, object target, string name, string member, object value)
        {
            Seq = seq; Kind = kind; Target = target; Name = name; Member = member; Value = value;
        }

        public long Seq { get; private set; }
        public EntryKind Kind { get; private set; }
        // The object concerned (a control or dialog; null for Application and MessageBox).
        public object Target { get; private set; }
        // The target's Name when the entry was written, else its type name ("" without target).
        public string Name { get; private set; }
        public string Member { get; private set; }
        public object Value { get; private set; }

        public override string ToString()
        {
            string v = Value == null ? "null" : Value.ToString();
            string owner = Name.Length == 0 ? "" : Name + ".";
            switch (Kind)
            {
                case EntryKind.Set: return Seq + " " + owner + Member + " = " + v;
                case EntryKind.Call: return Seq + " " + owner + Member + "(" + (Value == null ? "" : v) + ")";
                default: return Seq + " [" + Member + "] " + Name + (Value == null ? "" : " " + v);
            }
        }
    }

    public sealed class MessageBoxRecord
    {
        public long Seq { get; internal set; }
        public string Text { get; internal set; }
        public string Caption { get; internal set; }
        public System.Windows.Forms.MessageBoxButtons Buttons { get; internal set; }
        public System.Windows.Forms.MessageBoxIcon Icon { get; internal set; }
        public System.Windows.Forms.MessageBoxDefaultButton DefaultButton { get; internal set; }
        public object Owner { get; internal set; }
        public System.Windows.Forms.DialogResult Result { get; internal set; }
        // DoEvents calls made so far when the box appeared.
        public int PumpCount { get; internal set; }
    }

    public sealed class FolderDialogRecord
    {
        public long Seq { get; internal set; }
        public string Description { get; internal set; }
        public string SelectedPathBefore { get; internal set; }
        public object Owner { get; internal set; }
        public System.Windows.Forms.DialogResult Result { get; internal set; }
        public string SelectedPath { get; internal set; }
    }

    // A test's answer to the next dialog; During runs while the dialog is up,
    // standing for whatever the window handles while its modal loop runs.
    public sealed class DialogAnswer
    {
        public System.Windows.Forms.DialogResult Result;
        public string Path;
        public ScriptBlock During;
        internal bool Scheduled;
    }

    public sealed class ScheduledEvent
    {
        internal ScheduledEvent(long id, int pump, string kind, string description, Action action)
        {
            Id = id; Pump = pump; Kind = kind; Description = description; Action = action;
        }

        public long Id { get; private set; }
        // The DoEvents call (counted from the start of the run) that fires it.
        public int Pump { get; private set; }
        public string Kind { get; private set; }
        public string Description { get; private set; }
        internal Action Action;
        public bool Fired { get; internal set; }
    }

    // Font without GDI+: records what was asked for.
    public sealed class FakeFont : IDisposable
    {
        public FakeFont(string familyName, float emSize) : this(familyName, emSize, FontStyle.Regular) { }

        public FakeFont(string familyName, float emSize, FontStyle style)
        {
            if (familyName == null) throw new ArgumentNullException("familyName");
            if (!(emSize > 0) || float.IsInfinity(emSize) || float.IsNaN(emSize))
                throw new ArgumentException("Value of '" + emSize + "' is not valid for 'emSize'.", "emSize");
            Name = familyName; Size = emSize; Style = style;
        }

        public FakeFont(string familyName, float emSize, FontStyle style, GraphicsUnit unit) : this(familyName, emSize, style)
        {
            Unit = unit;
        }

        public FakeFont(FakeFont prototype, FontStyle newStyle) : this(prototype.Name, prototype.Size, newStyle) { }

        public string Name { get; private set; }
        public string FontFamily { get { return Name; } }
        public float Size { get; private set; }
        public float SizeInPoints { get { return Size; } }
        public FontStyle Style { get; private set; }
        private GraphicsUnit _unit = GraphicsUnit.Point;
        public GraphicsUnit Unit { get { return _unit; } private set { _unit = value; } }
        public bool Bold { get { return (Style & FontStyle.Bold) != 0; } }
        public bool Italic { get { return (Style & FontStyle.Italic) != 0; } }
        public bool Underline { get { return (Style & FontStyle.Underline) != 0; } }
        public bool Strikeout { get { return (Style & FontStyle.Strikeout) != 0; } }
        public bool IsDisposed { get; private set; }
        public void Dispose() { IsDisposed = true; }

        public override string ToString()
        {
            return "[Font: Name=" + Name + ", Size=" + Size.ToString(System.Globalization.CultureInfo.InvariantCulture) + ", Style=" + Style + "]";
        }
    }

    // The screen's device context, as System.Drawing.Graphics.FromHwnd(IntPtr.Zero)
    // gives it: only the DPI, which the bench sets (Bench.Dpi).
    public sealed class FakeGraphics : IDisposable
    {
        private FakeGraphics() { DpiX = Bench.Dpi; DpiY = Bench.Dpi; }
        public static FakeGraphics FromHwnd(IntPtr hwnd)
        {
            if (hwnd != IntPtr.Zero) throw new ArgumentException("The bench knows only the screen (IntPtr.Zero).", "hwnd");
            return new FakeGraphics();
        }
        public float DpiX { get; private set; }
        public float DpiY { get; private set; }
        public bool IsDisposed { get; private set; }
        public void Dispose() { IsDisposed = true; }
    }

    public static class Bench
    {
        private static readonly List<JournalEntry> journal = new List<JournalEntry>();
        private static readonly List<ScheduledEvent> schedule = new List<ScheduledEvent>();
        private static readonly LinkedList<DialogAnswer> folderAnswers = new LinkedList<DialogAnswer>();
        private static readonly LinkedList<DialogAnswer> boxAnswers = new LinkedList<DialogAnswer>();
        private static readonly List<MessageBoxRecord> boxes = new List<MessageBoxRecord>();
        private static readonly List<FolderDialogRecord> folders = new List<FolderDialogRecord>();
        private static readonly List<Exception> handlerErrors = new List<Exception>();
        private static readonly List<string> faults = new List<string>();
        private static readonly List<System.Windows.Forms.Form> forms = new List<System.Windows.Forms.Form>();
        private static long seq;
        private static long nextEventId;

        public static IList<JournalEntry> Journal { get { return journal.AsReadOnly(); } }
        public static IList<ScheduledEvent> Schedule { get { return schedule.AsReadOnly(); } }
        public static IList<MessageBoxRecord> MessageBoxes { get { return boxes.AsReadOnly(); } }
        public static IList<FolderDialogRecord> FolderDialogs { get { return folders.AsReadOnly(); } }
        // Exceptions that escaped an event handler: Windows Forms would show its
        // unhandled-exception dialog for these.
        public static IList<Exception> HandlerErrors { get { return handlerErrors.AsReadOnly(); } }
        // Misuse of the bench noticed while the script ran (a dialog nobody answered...).
        public static IList<string> Faults { get { return faults.AsReadOnly(); } }
        public static IList<System.Windows.Forms.Form> Forms { get { return forms.AsReadOnly(); } }
        public static int UnusedFolderAnswers { get { return folderAnswers.Count; } }
        public static int UnusedMessageBoxAnswers { get { return boxAnswers.Count; } }

        public static long Sequence { get { return seq; } }
        public static int PumpCount { get; private set; }
        public static bool VisualStylesEnabled { get; internal set; }
        // The display's DPI the script finds (96 is 100 %).
        public static float Dpi { get; set; }

        public static ScriptBlock Scenario { get; set; }
        public static IList<object> ScenarioOutput { get; private set; }
        public static Exception ScenarioError { get; private set; }
        // Variables of the script's own scope, taken when the scenario ended.
        public static IDictionary<string, object> ScriptVariables { get; private set; }

        public static void Reset()
        {
            journal.Clear(); schedule.Clear(); folderAnswers.Clear(); boxAnswers.Clear();
            boxes.Clear(); folders.Clear(); handlerErrors.Clear(); faults.Clear(); forms.Clear();
            seq = 0; nextEventId = 0; PumpCount = 0; VisualStylesEnabled = false; Dpi = 96;
            Scenario = null; ScenarioOutput = new List<object>(); ScenarioError = null;
            ScriptVariables = new Dictionary<string, object>(StringComparer.OrdinalIgnoreCase);
        }

        static Bench() { Reset(); }

        internal static string NameOf(object target)
        {
            var c = target as System.Windows.Forms.Control;
            if (c != null && !string.IsNullOrEmpty(c.Name)) return c.Name;
            return target == null ? "" : target.GetType().Name;
        }

        internal static JournalEntry Record(EntryKind kind, object target, string member, object value)
        {
            var e = new JournalEntry(++seq, kind, target, NameOf(target), member, value);
            journal.Add(e);
            return e;
        }

        internal static void Fault(string message)
        {
            faults.Add(message);
            Record(EntryKind.Event, null, "BenchFault", message);
        }

        internal static void Register(System.Windows.Forms.Form form) { forms.Add(form); }

        // ----- user input -------------------------------------------------

        private static System.Windows.Forms.Form FormOf(System.Windows.Forms.Control c)
        {
            while (c != null && !(c is System.Windows.Forms.Form)) c = c.Parent;
            return (System.Windows.Forms.Form)c;
        }

        // A mouse click: reaches the handlers only when the control and its
        // window can take input, as on the screen.
        public static bool Click(System.Windows.Forms.Control control)
        {
            if (control == null) throw new ArgumentNullException("control");
            var form = FormOf(control);
            string refusal = null;
            if (form != null && form.IsClosed) refusal = "window closed";
            else if (!control.Enabled) refusal = "disabled";
            else if (!control.Visible) refusal = "hidden";
            if (refusal != null)
            {
                Record(EntryKind.Event, control, "ClickIgnored", refusal);
                return false;
            }
            Record(EntryKind.Event, control, "Click", null);
            Guard(delegate { control.UserClick(); });
            Record(EntryKind.Event, control, "ClickDone", null);
            return true;
        }

        // Typing into a text box replaces its text as the player would.
        public static bool TypeText(System.Windows.Forms.TextBox box, string text)
        {
            if (box == null) throw new ArgumentNullException("box");
            var form = FormOf(box);
            if ((form != null && form.IsClosed) || !box.Enabled || !box.Visible)
            {
                Record(EntryKind.Event, box, "TypeIgnored", text);
                return false;
            }
            Record(EntryKind.Event, box, "Type", text);
            Guard(delegate { box.UserSetText(text); });
            return true;
        }

        // The close box, Alt+F4 and the like: runs the closing handlers and
        // closes unless one of them cancels. Returns whether the window closed.
        public static bool RequestClose(System.Windows.Forms.Form form)
        {
            if (form == null) throw new ArgumentNullException("form");
            if (form.IsClosed)
            {
                Record(EntryKind.Event, form, "CloseRequestIgnored", "window closed");
                return false;
            }
            Record(EntryKind.Event, form, "CloseRequest", null);
            bool closed = false;
            Guard(delegate { closed = form.TryClose(System.Windows.Forms.CloseReason.UserClosing); });
            return closed;
        }

        internal static void Guard(Action action)
        {
            try { action(); }
            catch (Exception e)
            {
                handlerErrors.Add(e);
                Record(EntryKind.Event, null, "HandlerError", Unwrap(e).Message);
            }
        }

        // The exception a script would see, without the wrappers that calls
        // between .NET and PowerShell add.
        public static Exception Unwrap(Exception e)
        {
            while (e.InnerException != null &&
                   (e is MethodInvocationException || e is System.Reflection.TargetInvocationException))
                e = e.InnerException;
            return e;
        }

        // ----- dialog answers ---------------------------------------------

        public static void AnswerFolder(string path, ScriptBlock during)
        {
            folderAnswers.AddLast(new DialogAnswer { Result = System.Windows.Forms.DialogResult.OK, Path = path, During = during });
        }

        public static void AnswerFolderCancel(ScriptBlock during)
        {
            folderAnswers.AddLast(new DialogAnswer { Result = System.Windows.Forms.DialogResult.Cancel, During = during });
        }

        public static void AnswerMessageBox(System.Windows.Forms.DialogResult result, ScriptBlock during)
        {
            boxAnswers.AddLast(new DialogAnswer { Result = result, During = during });
        }

        internal static DialogAnswer TakeFolderAnswer()
        {
            if (folderAnswers.Count == 0) return null;
            var a = folderAnswers.First.Value;
            folderAnswers.RemoveFirst();
            return a;
        }

        internal static DialogAnswer TakeBoxAnswer()
        {
            if (boxAnswers.Count == 0) return null;
            var a = boxAnswers.First.Value;
            boxAnswers.RemoveFirst();
            return a;
        }

        internal static void AddBox(MessageBoxRecord r) { boxes.Add(r); }
        internal static void AddFolder(FolderDialogRecord r) { folders.Add(r); }

        internal static void RunDuring(ScriptBlock during)
        {
            if (during != null) Guard(delegate { during.Invoke(); });
        }

        // ----- events inside DoEvents -------------------------------------

        // pumpsFromNow = 1 is the next DoEvents call.
        private static ScheduledEvent Add(int pumpsFromNow, string kind, string description, Action action)
        {
            if (pumpsFromNow < 1) throw new ArgumentOutOfRangeException("pumpsFromNow", "Count pumps from 1 (the next DoEvents call).");
            var e = new ScheduledEvent(++nextEventId, PumpCount + pumpsFromNow, kind, description, action);
            schedule.Add(e);
            return e;
        }

        public static ScheduledEvent ScheduleClick(int pumpsFromNow, System.Windows.Forms.Control control)
        {
            if (control == null) throw new ArgumentNullException("control");
            return Add(pumpsFromNow, "Click", NameOf(control), delegate { Click(control); });
        }

        public static ScheduledEvent ScheduleCloseRequest(int pumpsFromNow, System.Windows.Forms.Form form)
        {
            if (form == null) throw new ArgumentNullException("form");
            return Add(pumpsFromNow, "CloseRequest", NameOf(form), delegate { RequestClose(form); });
        }

        public static ScheduledEvent ScheduleTypeText(int pumpsFromNow, System.Windows.Forms.TextBox box, string text)
        {
            if (box == null) throw new ArgumentNullException("box");
            return Add(pumpsFromNow, "Type", NameOf(box) + " <- " + text, delegate { TypeText(box, text); });
        }

        // A click on the folder button with the dialog answered: OK with the path,
        // or Cancel when path is null. The answer is good for that click only.
        public static ScheduledEvent ScheduleFolderChoice(int pumpsFromNow, System.Windows.Forms.Control browse, string path)
        {
            if (browse == null) throw new ArgumentNullException("browse");
            return Add(pumpsFromNow, "FolderChoice", NameOf(browse) + " -> " + (path ?? "(Cancel)"), delegate
            {
                var answer = new DialogAnswer
                {
                    Result = path == null ? System.Windows.Forms.DialogResult.Cancel : System.Windows.Forms.DialogResult.OK,
                    Path = path,
                    Scheduled = true
                };
                folderAnswers.AddFirst(answer);
                Click(browse);
                if (folderAnswers.Remove(answer))
                    Record(EntryKind.Event, browse, "FolderChoiceUnused", "no folder dialog opened");
            });
        }

        public static ScheduledEvent ScheduleScript(int pumpsFromNow, ScriptBlock script)
        {
            if (script == null) throw new ArgumentNullException("script");
            return Add(pumpsFromNow, "Script", script.ToString().Trim(), delegate { script.Invoke(); });
        }

        internal static void Pump()
        {
            PumpCount++;
            Record(EntryKind.Call, null, "DoEvents", PumpCount);
            int now = PumpCount;
            foreach (var e in schedule.ToArray())
            {
                if (e.Fired || e.Pump != now) continue;
                e.Fired = true;
                Record(EntryKind.Event, null, "Fire", e.Kind + ": " + e.Description);
                Guard(e.Action);
            }
        }

        public static int PendingEvents
        {
            get { int n = 0; foreach (var e in schedule) if (!e.Fired) n++; return n; }
        }

        // ----- the modal loop ---------------------------------------------

        internal static void RunModal(System.Windows.Forms.Form form)
        {
            if (Scenario == null)
                throw new InvalidOperationException("The bench has no scenario: run the script through Invoke-Launcher.");
            try
            {
                var output = Scenario.Invoke();
                foreach (var o in output) ScenarioOutput.Add(o == null ? null : o.BaseObject);
            }
            catch (Exception e)
            {
                ScenarioError = e;
                Record(EntryKind.Event, form, "ScenarioError", Unwrap(e).Message);
            }
            try
            {
                // An unbound block runs in the scope that is current now: the
                // script's, since ShowDialog was called from it.
                var vars = ScriptBlock.Create("Get-Variable -Scope Script").Invoke();
                foreach (var v in vars)
                {
                    var pv = v.BaseObject as PSVariable;
                    if (pv != null) ScriptVariables[pv.Name] = pv.Value;
                }
            }
            catch (Exception e)
            {
                Fault("Could not read the script's variables: " + e.Message);
            }
        }
    }
}

namespace System.Windows.Forms
{
    using FormsBench;

    public enum DialogResult { None = 0, OK = 1, Cancel = 2, Abort = 3, Retry = 4, Ignore = 5, Yes = 6, No = 7, TryAgain = 10, Continue = 11 }
    public enum FormStartPosition { Manual = 0, CenterScreen = 1, WindowsDefaultLocation = 2, WindowsDefaultBounds = 3, CenterParent = 4 }
    public enum FormBorderStyle { None = 0, FixedSingle = 1, Fixed3D = 2, FixedDialog = 3, Sizable = 4, FixedToolWindow = 5, SizableToolWindow = 6 }
    public enum FlatStyle { Flat = 0, Popup = 1, Standard = 2, System = 3 }
    public enum BorderStyle { None = 0, FixedSingle = 1, Fixed3D = 2 }
    public enum MessageBoxButtons { OK = 0, OKCancel = 1, AbortRetryIgnore = 2, YesNoCancel = 3, YesNo = 4, RetryCancel = 5, CancelTryContinue = 6 }
    public enum MessageBoxIcon { None = 0, Hand = 16, Stop = 16, Error = 16, Question = 32, Exclamation = 48, Warning = 48, Asterisk = 64, Information = 64 }
    public enum MessageBoxDefaultButton { Button1 = 0, Button2 = 256, Button3 = 512 }
    public enum CloseReason { None = 0, WindowsShutDown = 1, MdiFormClosing = 2, UserClosing = 3, TaskManagerClosing = 4, FormOwnerClosing = 5, ApplicationExitCall = 6 }
    [Flags] public enum AnchorStyles { None = 0, Top = 1, Bottom = 2, Left = 4, Right = 8 }
    public enum DockStyle { None = 0, Top = 1, Bottom = 2, Left = 3, Right = 4, Fill = 5 }
    public enum ProgressBarStyle { Blocks = 0, Continuous = 1, Marquee = 2 }
    public enum HorizontalAlignment { Left = 0, Right = 1, Center = 2 }
    public enum AutoScaleMode { None = 0, Font = 1, Dpi = 2, Inherit = 3 }

    public interface IWin32Window { IntPtr Handle { get; } }
    public interface IButtonControl
    {
        DialogResult DialogResult { get; set; }
        void NotifyDefault(bool value);
        void PerformClick();
    }

    public class FormClosingEventArgs : CancelEventArgs
    {
        public FormClosingEventArgs(CloseReason closeReason, bool cancel) : base(cancel) { CloseReason = closeReason; }
        public CloseReason CloseReason { get; private set; }
    }

    public class FormClosedEventArgs : EventArgs
    {
        public FormClosedEventArgs(CloseReason closeReason) { CloseReason = closeReason; }
        public CloseReason CloseReason { get; private set; }
    }

    public delegate void FormClosingEventHandler(object sender, FormClosingEventArgs e);
    public delegate void FormClosedEventHandler(object sender, FormClosedEventArgs e);

    public class Control : IWin32Window, IDisposable
    {
        private static long nextHandle = 0x1000;

        private string name = "";
        private string text = "";
        private Point location;
        private Size size;
        private Color backColor = Color.Empty;
        private Color foreColor = Color.Empty;
        private FakeFont font;
        private bool enabled = true;
        private string accessibleName, accessibleDescription;
        private bool visible = true;
        private int tabIndex = -1;
        private bool tabStop = true;
        private AnchorStyles anchor = AnchorStyles.Top | AnchorStyles.Left;
        private DockStyle dock = DockStyle.None;
        private object tag;
        private readonly IntPtr handle;
        private readonly ControlCollection controls;

        public Control()
        {
            handle = new IntPtr(++nextHandle);
            controls = new ControlCollection(this);
            size = DefaultSize;
        }

        protected virtual Size DefaultSize { get { return Size.Empty; } }
        // Whether the Tab key can land on this kind of control.
        protected virtual bool Selectable { get { return true; } }
        protected virtual bool SupportsTransparentBackColor { get { return false; } }

        protected void Set(string member, object value) { Bench.Record(EntryKind.Set, this, member, value); }

        public IntPtr Handle { get { return handle; } }
        public Control Parent { get; internal set; }
        public ControlCollection Controls { get { return controls; } }
        public bool IsDisposed { get; private set; }

        public string Name { get { return name; } set { Set("Name", value); name = value ?? ""; } }
        public virtual string Text
        {
            get { return text; }
            set { Set("Text", value); SetTextCore(value); }
        }

        internal void SetTextCore(string value)
        {
            string v = value ?? "";
            bool changed = v != text;
            text = v;
            if (changed) OnTextChanged();
        }

        public Point Location { get { return location; } set { Set("Location", value); location = value; } }
        public Size Size { get { return size; } set { Set("Size", value); size = value; } }
        internal void SetSizeCore(Size value) { size = value; }
        public int Left { get { return location.X; } set { Set("Left", value); location = new Point(value, location.Y); } }
        public int Top { get { return location.Y; } set { Set("Top", value); location = new Point(location.X, value); } }
        public int Width { get { return size.Width; } set { Set("Width", value); size = new Size(value, size.Height); } }
        public int Height { get { return size.Height; } set { Set("Height", value); size = new Size(size.Width, value); } }
        public Rectangle Bounds { get { return new Rectangle(location, size); } }

        // Colours and font are ambient: unset, a control shows its parent's.
        public virtual Color BackColor
        {
            get { return !backColor.IsEmpty ? backColor : Parent != null ? Parent.BackColor : SystemColors.Control; }
            set
            {
                if (value.A < 255 && !SupportsTransparentBackColor)
                    throw new ArgumentException("Control does not support transparent background colors.");
                Set("BackColor", value); backColor = value;
            }
        }

        public virtual Color ForeColor
        {
            get { return !foreColor.IsEmpty ? foreColor : Parent != null ? Parent.ForeColor : SystemColors.ControlText; }
            set { Set("ForeColor", value); foreColor = value; }
        }

        public virtual FakeFont Font
        {
            get { return font ?? (Parent != null ? Parent.Font : DefaultFont); }
            set { Set("Font", value); font = value; }
        }

        private static readonly FakeFont defaultFont = new FakeFont("Microsoft Sans Serif", 8.25f);
        public static FakeFont DefaultFont { get { return defaultFont; } }
        public bool HasOwnFont { get { return font != null; } }

        public bool Enabled
        {
            get { return enabled; }
            set
            {
                Set("Enabled", value);
                bool changed = value != enabled;
                enabled = value;
                if (changed) { var h = EnabledChanged; if (h != null) h(this, EventArgs.Empty); }
            }
        }
        public string AccessibleName { get { return accessibleName; } set { Set("AccessibleName", value); accessibleName = value; } }
        public string AccessibleDescription { get { return accessibleDescription; } set { Set("AccessibleDescription", value); accessibleDescription = value; } }
        public bool Visible { get { return visible; } set { Set("Visible", value); visible = value; } }
        public int TabIndex { get { return tabIndex < 0 ? 0 : tabIndex; } set { Set("TabIndex", value); if (value < 0) throw new ArgumentOutOfRangeException("TabIndex"); tabIndex = value; } }
        internal int RawTabIndex { get { return tabIndex; } set { tabIndex = value; } }
        public bool TabStop { get { return tabStop; } set { Set("TabStop", value); tabStop = value; } }
        public AnchorStyles Anchor { get { return anchor; } set { Set("Anchor", value); anchor = value; } }
        public DockStyle Dock { get { return dock; } set { Set("Dock", value); dock = value; } }
        public object Tag { get { return tag; } set { Set("Tag", value); tag = value; } }

        // Whether the Tab key could land on it now.
        public bool CanTabTo { get { return Selectable && tabStop && enabled && visible; } }

        public event EventHandler Click;
        public event EventHandler TextChanged;
        public event EventHandler EnabledChanged;

        protected virtual void OnClick(EventArgs e) { var h = Click; if (h != null) h(this, e); }
        protected virtual void OnTextChanged() { var h = TextChanged; if (h != null) h(this, EventArgs.Empty); }
        internal virtual void UserClick() { OnClick(EventArgs.Empty); }

        public void Refresh() { Bench.Record(EntryKind.Call, this, "Refresh", null); }
        public void Update() { Bench.Record(EntryKind.Call, this, "Update", null); }
        public void Invalidate() { Bench.Record(EntryKind.Call, this, "Invalidate", null); }
        public void BringToFront() { Bench.Record(EntryKind.Call, this, "BringToFront", null); }
        public bool Focus() { Bench.Record(EntryKind.Call, this, "Focus", null); return CanTabTo; }
        public void Select() { Bench.Record(EntryKind.Call, this, "Select", null); }

        public void Dispose()
        {
            Bench.Record(EntryKind.Call, this, "Dispose", null);
            foreach (Control c in controls) c.IsDisposed = true;
            IsDisposed = true;
        }

        public override string ToString() { return GetType().FullName + ", Text: " + text; }

        public class ControlCollection : IEnumerable
        {
            private readonly Control owner;
            private readonly List<Control> items = new List<Control>();

            public ControlCollection(Control owner) { this.owner = owner; }

            public int Count { get { return items.Count; } }
            public Control this[int index] { get { return items[index]; } }
            public Control this[string key]
            {
                get
                {
                    foreach (var c in items) if (string.Equals(c.Name, key, StringComparison.OrdinalIgnoreCase)) return c;
                    return null;
                }
            }

            public virtual void Add(Control value)
            {
                if (value == null) return;
                if (value == owner) throw new ArgumentException("A control cannot be added to itself.");
                if (value.Parent != null) value.Parent.Controls.items.Remove(value);
                Bench.Record(EntryKind.Call, owner, "Controls.Add", value);
                // Without an explicit index a control goes after the ones already there.
                if (value.RawTabIndex < 0)
                {
                    int next = 0;
                    foreach (var c in items) next = Math.Max(next, c.TabIndex + 1);
                    value.RawTabIndex = next;
                }
                items.Add(value);
                value.Parent = owner;
            }

            public void AddRange(Control[] controls) { foreach (var c in controls) Add(c); }

            public void Remove(Control value)
            {
                if (value != null && items.Remove(value))
                {
                    Bench.Record(EntryKind.Call, owner, "Controls.Remove", value);
                    value.Parent = null;
                }
            }

            public bool Contains(Control value) { return items.Contains(value); }
            public int IndexOf(Control value) { return items.IndexOf(value); }
            public IEnumerator GetEnumerator() { return items.ToArray().GetEnumerator(); }
        }
    }

    public class Label : Control
    {
        private bool autoSize;
        protected override bool Selectable { get { return false; } }
        protected override bool SupportsTransparentBackColor { get { return true; } }
        protected override Size DefaultSize { get { return new Size(100, 23); } }
        public bool AutoSize { get { return autoSize; } set { Set("AutoSize", value); autoSize = value; } }
        private ContentAlignment textAlign = ContentAlignment.TopLeft;
        public ContentAlignment TextAlign { get { return textAlign; } set { Set("TextAlign", value); textAlign = value; } }
    }

    public class FlatButtonAppearance
    {
        private readonly ButtonBase owner;
        private int borderSize = 1;
        private Color borderColor = Color.Empty, downBack = Color.Empty, overBack = Color.Empty;

        internal FlatButtonAppearance(ButtonBase owner) { this.owner = owner; }

        private void Set(string member, object value) { Bench.Record(EntryKind.Set, owner, "FlatAppearance." + member, value); }

        public int BorderSize
        {
            get { return borderSize; }
            set
            {
                if (value < 0) throw new ArgumentOutOfRangeException("BorderSize", "Value of '" + value + "' is not valid for 'BorderSize'.");
                Set("BorderSize", value); borderSize = value;
            }
        }
        public Color BorderColor { get { return borderColor; } set { Set("BorderColor", value); borderColor = value; } }
        public Color MouseDownBackColor { get { return downBack; } set { Set("MouseDownBackColor", value); downBack = value; } }
        public Color MouseOverBackColor { get { return overBack; } set { Set("MouseOverBackColor", value); overBack = value; } }
    }

    public abstract class ButtonBase : Control
    {
        private FlatStyle flatStyle = FlatStyle.Standard;
        private readonly FlatButtonAppearance flat;
        private bool autoSize;
        private ContentAlignment textAlign = ContentAlignment.MiddleCenter;

        protected ButtonBase() { flat = new FlatButtonAppearance(this); }

        protected override bool SupportsTransparentBackColor { get { return true; } }
        public FlatStyle FlatStyle { get { return flatStyle; } set { Set("FlatStyle", value); flatStyle = value; } }
        public FlatButtonAppearance FlatAppearance { get { return flat; } }
        public bool AutoSize { get { return autoSize; } set { Set("AutoSize", value); autoSize = value; } }
        public ContentAlignment TextAlign { get { return textAlign; } set { Set("TextAlign", value); textAlign = value; } }
        public bool UseVisualStyleBackColor { get; set; }
    }

    public class Button : ButtonBase, IButtonControl
    {
        private DialogResult dialogResult;
        protected override Size DefaultSize { get { return new Size(75, 23); } }
        public DialogResult DialogResult { get { return dialogResult; } set { Set("DialogResult", value); dialogResult = value; } }
        public void NotifyDefault(bool value) { }

        // Like a click from code: does nothing on a control that cannot take input.
        public void PerformClick()
        {
            Bench.Record(EntryKind.Call, this, "PerformClick", null);
            if (Enabled && Visible) OnClick(EventArgs.Empty);
        }
    }

    public class CheckBox : ButtonBase
    {
        private bool isChecked;
        private bool autoCheck = true;
        protected override Size DefaultSize { get { return new Size(104, 24); } }

        public bool Checked
        {
            get { return isChecked; }
            set { Set("Checked", value); SetChecked(value); }
        }

        private void SetChecked(bool value)
        {
            bool changed = value != isChecked;
            isChecked = value;
            if (changed) { var h = CheckedChanged; if (h != null) h(this, EventArgs.Empty); }
        }

        public bool AutoCheck { get { return autoCheck; } set { Set("AutoCheck", value); autoCheck = value; } }
        public event EventHandler CheckedChanged;

        // A click ticks or unticks the box before the click handlers run.
        internal override void UserClick()
        {
            if (autoCheck) SetChecked(!isChecked);
            base.UserClick();
        }
    }

    public class TextBox : Control
    {
        private BorderStyle borderStyle = BorderStyle.Fixed3D;
        private bool readOnly, multiline, autoSize = true;
        private HorizontalAlignment textAlign;
        protected override Size DefaultSize { get { return new Size(100, 23); } }
        public BorderStyle BorderStyle { get { return borderStyle; } set { Set("BorderStyle", value); borderStyle = value; } }
        public bool ReadOnly { get { return readOnly; } set { Set("ReadOnly", value); readOnly = value; } }
        public bool Multiline { get { return multiline; } set { Set("Multiline", value); multiline = value; } }
        public bool AutoSize { get { return autoSize; } set { Set("AutoSize", value); autoSize = value; } }
        public HorizontalAlignment TextAlign { get { return textAlign; } set { Set("TextAlign", value); textAlign = value; } }
        internal void UserSetText(string value) { SetTextCore(value); }
    }

    public class Panel : Control
    {
        private BorderStyle borderStyle = BorderStyle.None;
        protected override bool Selectable { get { return false; } }
        protected override bool SupportsTransparentBackColor { get { return true; } }
        protected override Size DefaultSize { get { return new Size(200, 100); } }
        public BorderStyle BorderStyle { get { return borderStyle; } set { Set("BorderStyle", value); borderStyle = value; } }
    }

    public class ProgressBar : Control
    {
        private int minimum = 0, maximum = 100, value = 0, step = 10;
        private ProgressBarStyle style = ProgressBarStyle.Blocks;
        protected override bool Selectable { get { return false; } }
        protected override Size DefaultSize { get { return new Size(100, 23); } }

        public int Minimum
        {
            get { return minimum; }
            set
            {
                if (value < 0) throw new ArgumentOutOfRangeException("Minimum", "Value of '" + value + "' is not valid for 'Minimum'. 'Minimum' must be greater than or equal to 0.");
                Set("Minimum", value);
                minimum = value;
                if (maximum < minimum) maximum = minimum;
                if (this.value < minimum) this.value = minimum;
            }
        }

        public int Maximum
        {
            get { return maximum; }
            set
            {
                if (value < 0) throw new ArgumentOutOfRangeException("Maximum", "Value of '" + value + "' is not valid for 'Maximum'. 'Maximum' must be greater than or equal to 0.");
                Set("Maximum", value);
                maximum = value;
                if (minimum > maximum) minimum = maximum;
                if (this.value > maximum) this.value = maximum;
            }
        }

        public int Value
        {
            get { return value; }
            set
            {
                if (value < minimum || value > maximum)
                    throw new ArgumentOutOfRangeException("Value", "Value of '" + value + "' is not valid for 'Value'. 'Value' should be between 'minimum' and 'maximum'.");
                Set("Value", value);
                this.value = value;
            }
        }

        public int Step { get { return step; } set { Set("Step", value); step = value; } }
        public ProgressBarStyle Style { get { return style; } set { Set("Style", value); style = value; } }

        public void Increment(int value)
        {
            Bench.Record(EntryKind.Call, this, "Increment", value);
            long v = (long)this.value + value;
            this.value = (int)Math.Max(minimum, Math.Min(maximum, v));
        }

        public void PerformStep() { Increment(step); }
    }

    public class Form : Control
    {
        private Size minimumSize, maximumSize;
        private FormStartPosition startPosition = FormStartPosition.WindowsDefaultLocation;
        private FormBorderStyle borderStyle = FormBorderStyle.Sizable;
        private bool maximizeBox = true, minimizeBox = true, topMost, showIcon = true, showInTaskbar = true, keyPreview;
        private IButtonControl acceptButton, cancelButton;
        private DialogResult dialogResult;
        private AutoScaleMode autoScaleMode = AutoScaleMode.Inherit;

        public Form()
        {
            Bench.Register(this);
        }

        protected override bool Selectable { get { return false; } }
        protected override Size DefaultSize { get { return new Size(300, 300); } }

        public Size MinimumSize { get { return minimumSize; } set { Set("MinimumSize", value); minimumSize = value; } }
        public Size MaximumSize { get { return maximumSize; } set { Set("MaximumSize", value); maximumSize = value; } }
        public Size ClientSize { get { return Size; } set { Set("ClientSize", value); SetSizeCore(value); } }
        public FormStartPosition StartPosition { get { return startPosition; } set { Set("StartPosition", value); startPosition = value; } }
        public FormBorderStyle FormBorderStyle { get { return borderStyle; } set { Set("FormBorderStyle", value); borderStyle = value; } }
        public bool MaximizeBox { get { return maximizeBox; } set { Set("MaximizeBox", value); maximizeBox = value; } }
        public bool MinimizeBox { get { return minimizeBox; } set { Set("MinimizeBox", value); minimizeBox = value; } }
        public bool TopMost { get { return topMost; } set { Set("TopMost", value); topMost = value; } }
        public bool ShowIcon { get { return showIcon; } set { Set("ShowIcon", value); showIcon = value; } }
        public bool ShowInTaskbar { get { return showInTaskbar; } set { Set("ShowInTaskbar", value); showInTaskbar = value; } }
        public bool KeyPreview { get { return keyPreview; } set { Set("KeyPreview", value); keyPreview = value; } }
        public AutoScaleMode AutoScaleMode { get { return autoScaleMode; } set { Set("AutoScaleMode", value); autoScaleMode = value; } }
        public IButtonControl AcceptButton { get { return acceptButton; } set { Set("AcceptButton", value); acceptButton = value; } }
        public IButtonControl CancelButton { get { return cancelButton; } set { Set("CancelButton", value); cancelButton = value; } }
        public DialogResult DialogResult { get { return dialogResult; } set { Set("DialogResult", value); dialogResult = value; } }

        // The bench's view of the window's life.
        public bool IsShown { get; private set; }
        public bool IsClosed { get; private set; }
        public string ClosedBy { get; private set; }
        // The control holding the focus when the window opened: the first one in
        // tab order that can take it.
        public Control ActiveControl { get; private set; }

        public event EventHandler Load;
        public event EventHandler Shown;
        public event FormClosingEventHandler FormClosing;
        public event FormClosedEventHandler FormClosed;

        private Control FirstInTabOrder()
        {
            Control best = null;
            foreach (Control c in Controls)
                if (c.CanTabTo && (best == null || c.TabIndex < best.TabIndex)) best = c;
            return best;
        }

        public DialogResult ShowDialog() { return ShowDialog(null); }

        public DialogResult ShowDialog(IWin32Window owner)
        {
            if (IsShown) throw new InvalidOperationException("Form that is already visible cannot be displayed as a modal dialog box.");
            if (IsDisposed) throw new ObjectDisposedException(GetType().Name);
            Bench.Record(EntryKind.Call, this, "ShowDialog", owner);
            IsShown = true;
            IsClosed = false;
            ActiveControl = FirstInTabOrder();
            Bench.Guard(delegate { var h = Load; if (h != null) h(this, EventArgs.Empty); });
            Bench.Guard(delegate { var h = Shown; if (h != null) h(this, EventArgs.Empty); });
            Bench.RunModal(this);
            if (!IsClosed)
            {
                // The scenario is over; take the window down without asking the script.
                Bench.Record(EntryKind.Event, this, "ClosedByBench", null);
                MarkClosed("bench");
            }
            IsShown = false;
            return dialogResult == DialogResult.None ? DialogResult.Cancel : dialogResult;
        }

        public void Close()
        {
            Bench.Record(EntryKind.Call, this, "Close", null);
            if (IsClosed) return;
            if (!IsShown)
            {
                MarkClosed("Close");
                return;
            }
            TryClose(CloseReason.UserClosing);
        }

        internal bool TryClose(CloseReason reason)
        {
            var args = new FormClosingEventArgs(reason, false);
            var closing = FormClosing;
            if (closing != null) closing(this, args);
            if (args.Cancel)
            {
                Bench.Record(EntryKind.Event, this, "CloseRefused", reason);
                return false;
            }
            Bench.Record(EntryKind.Event, this, "Closed", reason);
            MarkClosed(reason == CloseReason.UserClosing ? "close" : reason.ToString());
            var closed = FormClosed;
            if (closed != null) closed(this, new FormClosedEventArgs(reason));
            return true;
        }

        private void MarkClosed(string by)
        {
            IsClosed = true;
            ClosedBy = by;
        }

        public void Activate() { Bench.Record(EntryKind.Call, this, "Activate", null); }
    }

    public abstract class CommonDialog : IDisposable
    {
        public bool IsDisposed { get; private set; }
        public object Tag { get; set; }
        public void Dispose()
        {
            Bench.Record(EntryKind.Call, this, "Dispose", null);
            IsDisposed = true;
        }
        public DialogResult ShowDialog() { return ShowDialog(null); }
        public abstract DialogResult ShowDialog(IWin32Window owner);
    }

    public sealed class FolderBrowserDialog : CommonDialog
    {
        private string description = "", selectedPath = "";
        private bool showNewFolderButton = true, useDescriptionForTitle;
        private Environment.SpecialFolder rootFolder = Environment.SpecialFolder.Desktop;

        private void Set(string member, object value) { Bench.Record(EntryKind.Set, this, member, value); }

        public string Description { get { return description; } set { Set("Description", value); description = value ?? ""; } }
        public string SelectedPath { get { return selectedPath; } set { Set("SelectedPath", value); selectedPath = value ?? ""; } }
        public bool ShowNewFolderButton { get { return showNewFolderButton; } set { Set("ShowNewFolderButton", value); showNewFolderButton = value; } }
        public bool UseDescriptionForTitle { get { return useDescriptionForTitle; } set { Set("UseDescriptionForTitle", value); useDescriptionForTitle = value; } }
        public Environment.SpecialFolder RootFolder { get { return rootFolder; } set { Set("RootFolder", value); rootFolder = value; } }

        public override DialogResult ShowDialog(IWin32Window owner)
        {
            if (IsDisposed) throw new ObjectDisposedException("FolderBrowserDialog");
            var record = new FolderDialogRecord { Description = description, SelectedPathBefore = selectedPath, Owner = owner };
            record.Seq = Bench.Record(EntryKind.Call, this, "ShowDialog", description).Seq;
            Bench.AddFolder(record);
            var answer = Bench.TakeFolderAnswer();
            if (answer == null)
            {
                Bench.Fault("A folder dialog ('" + description + "') opened and the test gave no answer for it.");
                record.Result = DialogResult.Cancel;
                record.SelectedPath = selectedPath;
                return DialogResult.Cancel;
            }
            Bench.RunDuring(answer.During);
            if (answer.Result == DialogResult.OK) selectedPath = answer.Path ?? "";
            record.Result = answer.Result;
            record.SelectedPath = selectedPath;
            Bench.Record(EntryKind.Event, this, "DialogResult", answer.Result);
            return answer.Result;
        }
    }

    public static class MessageBox
    {
        public static DialogResult Show(string text) { return Show(null, text, "", MessageBoxButtons.OK, MessageBoxIcon.None, MessageBoxDefaultButton.Button1); }
        public static DialogResult Show(string text, string caption) { return Show(null, text, caption, MessageBoxButtons.OK, MessageBoxIcon.None, MessageBoxDefaultButton.Button1); }
        public static DialogResult Show(string text, string caption, MessageBoxButtons buttons) { return Show(null, text, caption, buttons, MessageBoxIcon.None, MessageBoxDefaultButton.Button1); }
        public static DialogResult Show(string text, string caption, MessageBoxButtons buttons, MessageBoxIcon icon) { return Show(null, text, caption, buttons, icon, MessageBoxDefaultButton.Button1); }
        public static DialogResult Show(string text, string caption, MessageBoxButtons buttons, MessageBoxIcon icon, MessageBoxDefaultButton defaultButton) { return Show(null, text, caption, buttons, icon, defaultButton); }
        public static DialogResult Show(IWin32Window owner, string text) { return Show(owner, text, "", MessageBoxButtons.OK, MessageBoxIcon.None, MessageBoxDefaultButton.Button1); }
        public static DialogResult Show(IWin32Window owner, string text, string caption) { return Show(owner, text, caption, MessageBoxButtons.OK, MessageBoxIcon.None, MessageBoxDefaultButton.Button1); }
        public static DialogResult Show(IWin32Window owner, string text, string caption, MessageBoxButtons buttons) { return Show(owner, text, caption, buttons, MessageBoxIcon.None, MessageBoxDefaultButton.Button1); }
        public static DialogResult Show(IWin32Window owner, string text, string caption, MessageBoxButtons buttons, MessageBoxIcon icon) { return Show(owner, text, caption, buttons, icon, MessageBoxDefaultButton.Button1); }

        public static DialogResult Show(IWin32Window owner, string text, string caption, MessageBoxButtons buttons, MessageBoxIcon icon, MessageBoxDefaultButton defaultButton)
        {
            var record = new MessageBoxRecord
            {
                Text = text, Caption = caption, Buttons = buttons, Icon = icon,
                DefaultButton = defaultButton, Owner = owner, PumpCount = Bench.PumpCount
            };
            record.Seq = Bench.Record(EntryKind.Call, null, "MessageBox.Show", text).Seq;
            Bench.AddBox(record);
            var answer = Bench.TakeBoxAnswer();
            DialogResult result;
            if (answer != null)
            {
                Bench.RunDuring(answer.During);
                result = answer.Result;
            }
            else if (buttons == MessageBoxButtons.OK)
            {
                // A box with only OK has one way out.
                result = DialogResult.OK;
            }
            else
            {
                Bench.Fault("A message box with " + buttons + " ('" + text + "') appeared and the test gave no answer for it.");
                result = DialogResult.Cancel;
            }
            record.Result = result;
            return result;
        }
    }

    public static class Application
    {
        public static void EnableVisualStyles()
        {
            Bench.Record(EntryKind.Call, null, "EnableVisualStyles", null);
            Bench.VisualStylesEnabled = true;
        }

        public static void SetCompatibleTextRenderingDefault(bool defaultValue)
        {
            Bench.Record(EntryKind.Call, null, "SetCompatibleTextRenderingDefault", defaultValue);
        }

        public static bool RenderWithVisualStyles { get { return Bench.VisualStylesEnabled; } }

        public static void DoEvents() { Bench.Pump(); }
    }
}
